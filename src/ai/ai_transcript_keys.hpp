#pragma once

// The DeepSeek key as the AI service sees it: kept in the user's credential store with the cloud
// speech keys, so both share one file, one lock and the store's time limit.
//
// Threading: as the credential store (every access runs on its gate). Errors: the store's sentences;
// none of them holds a value.

#include <string>
#include <string_view>

#include "ai/ai_transcript_state.hpp"
#include "transcription/credential_store.hpp"

namespace ai_transcript
{

class CredentialStoreKeys final : public ApiKeyStore
{
  public:
    explicit CredentialStoreKeys(credential_store::CredentialStore const& store) : store_(store) {}

    [[nodiscard]] Result<std::string> deepseek_api_key() override { return store_.deepseek_api_key(); }
    [[nodiscard]] Result<void> set_deepseek_api_key(std::string_view key) override
    {
        return store_.set_deepseek_api_key(key);
    }

  private:
    credential_store::CredentialStore const& store_;
};

} // namespace ai_transcript
