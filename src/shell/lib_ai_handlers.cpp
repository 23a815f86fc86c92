// The shell's AI assistant commands: settings and key, generation, cancel, models and balance, and the
// record's creative documents with the apply and undo of AI results.

#include "ai/ai_transcript_commands.hpp"
#include "ai/ai_transcript_state.hpp"
#include "ai/transcript_workspace.hpp"
#include "shell/lib.hpp"

namespace lib
{

namespace
{

template <typename T>
Result<std::string> answer(Result<T> result)
{
    if (!result)
    {
        return std::move(result).error();
    }
    return json::to_text(*result);
}

// A record argument read by its own reader ("missing field `x`", "duplicate field `x`", type errors).
template <typename T>
Result<T> record_argument(ipc::Args const& args, std::string_view key)
{
    return json::read_tree<T>(args.value(key));
}

} // namespace

void Shell::add_ai_handlers(std::map<std::string, ipc::Handler, std::less<>>& handlers)
{
    handlers.emplace("load_ai_assistant_state", [this](ipc::Invocation const&, ipc::Args const&) -> Result<std::string>
                     { return answer(ai_transcript::load_ai_assistant_state(*ai_state_)); });
    handlers.emplace("save_ai_assistant_preferences",
                     [this](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string>
                     {
                         auto request = record_argument<ai_transcript::SaveAiPreferencesRequest>(args, "request");
                         if (!request)
                         {
                             return std::move(request).error();
                         }
                         return answer(ai_transcript::save_ai_assistant_preferences(*ai_state_, *request));
                     });
    handlers.emplace("save_ai_workspace_layout",
                     [this](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string>
                     {
                         auto request = record_argument<ai_transcript::SaveAiLayoutRequest>(args, "request");
                         if (!request)
                         {
                             return std::move(request).error();
                         }
                         return answer(ai_transcript::save_ai_workspace_layout(*ai_state_, *request));
                     });
    handlers.emplace("save_deepseek_api_key", [this](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string>
                     { return answer(ai_transcript::save_deepseek_api_key(*ai_state_, args.text("apiKey"))); });
    handlers.emplace("generate_ai_transcript",
                     [this](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string>
                     {
                         auto request = record_argument<ai_transcript::GenerateAiTranscriptRequest>(args, "request");
                         if (!request)
                         {
                             return std::move(request).error();
                         }
                         return answer(ai_transcript::generate_ai_transcript(ai_host_, std::move(*request)));
                     });
    handlers.emplace("cancel_ai_transcript", [this](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string>
                     {
                         ai_transcript::cancel_ai_transcript(ai_requests_, args.text("requestId"));
                         return std::string("null");
                     });
    handlers.emplace("get_deepseek_models", [this](ipc::Invocation const&, ipc::Args const&) -> Result<std::string>
                     { return answer(ai_transcript::get_deepseek_models(ai_host_)); });
    handlers.emplace("get_deepseek_balance", [this](ipc::Invocation const&, ipc::Args const&) -> Result<std::string>
                     { return answer(ai_transcript::get_deepseek_balance(ai_host_)); });

    namespace tw = transcript_workspace;
    auto workspace_host = [this] { return commands::record_edit::Host{store_.get(), backend_.clone()}; };
    handlers.emplace("save_transcript_workspace",
                     [this, workspace_host](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string>
                     {
                         auto request = record_argument<tw::SaveTranscriptWorkspaceRequest>(args, "request");
                         if (!request)
                         {
                             return std::move(request).error();
                         }
                         return answer_state(*store_, tw::save_transcript_workspace(workspace_host(), *request));
                     });
    handlers.emplace("apply_ai_transcript_candidate",
                     [workspace_host](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string>
                     {
                         auto request = record_argument<tw::ApplyAiTranscriptCandidateRequest>(args, "request");
                         if (!request)
                         {
                             return std::move(request).error();
                         }
                         return answer(tw::apply_ai_transcript_candidate(workspace_host(), *request));
                     });
    handlers.emplace("undo_ai_transcript_application",
                     [workspace_host](ipc::Invocation const&, ipc::Args const& args) -> Result<std::string>
                     {
                         auto request = record_argument<tw::UndoAiTranscriptApplicationRequest>(args, "request");
                         if (!request)
                         {
                             return std::move(request).error();
                         }
                         return answer(tw::undo_ai_transcript_application(workspace_host(), *request));
                     });
}

} // namespace lib
