#pragma once

// The DeepSeek key in the user's credential file `Credentials/credentials.json` (0600 in a 0700
// folder), under the account "com.tarvik.Movuna.CloudCredentials.deepseek.apiKey"; the two older
// account names are still read. Other members of the file are kept as they are.
//
// Threading: one lock serialises every read and rewrite of the file. Errors: the credential file's
// sentences; none of them holds a value.

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "ai_transcript_state.hpp"

namespace ai_transcript
{

class CredentialFileKeyStore final : public ApiKeyStore
{
  public:
    // `root` resolves the folder that holds `Credentials`.
    explicit CredentialFileKeyStore(std::function<Result<std::filesystem::path>()> root);

    [[nodiscard]] Result<std::string> deepseek_api_key() override;
    [[nodiscard]] Result<void> set_deepseek_api_key(std::string_view key) override;

  private:
    std::function<Result<std::filesystem::path>()> root_;
    std::mutex mutex_; // guards the file's read-modify-write
};

} // namespace ai_transcript
