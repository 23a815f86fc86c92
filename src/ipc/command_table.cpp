/*
 * Describes the back end's commands in constant tables and finds one by its name. Each row of the
 * main table joins a command name with how it runs, its payload arguments, the name of its answer
 * type, what the back end injects, and the path of the function behind it. The argument and
 * injection arrays come first because the rows refer to them. The order of the rows is checked
 * while compiling, and the binary search in find_command depends on that order. Nothing here
 * changes at run time, so the lookups need no lock.
 */
#include "ipc/command_table.hpp"

#include <algorithm>
#include <array>

namespace ipc
{
namespace
{

// Named values for the third field of ArgSpec, where true means the argument may be left out.
// Fields are set by position, so Required is written out just where a later field, such as a type
// name, has to follow. Rows that end before the flag leave it at the default of ArgSpec.
constexpr bool Required = false;
constexpr bool Optional = true;

// The texts allowed for `action` in perform_runtime_activity_action.
// PerformRuntimeActivityActionArgs passes this list as its fifth field, so it has to be defined
// before that array. The spelling is the one the page sends, including the capital in "copyLog".
constexpr std::array<std::string_view, 5> RuntimeActivityActions{
    "pause", "resume", "cancel", "retry", "copyLog"};

// What the back end hands each function before its payload arguments.

constexpr std::array<InjectedSpec, 1> InjectAiRuntimeAiTranscript{
    {{Injected::AiRuntime, "AiTranscriptRuntime"}}};
// The three brace levels are the std::array, the plain array inside it, and the InjectedSpec
// itself. Dropping the middle level breaks the longer lists below, where several braced specs
// follow one another.
constexpr std::array<InjectedSpec, 1> InjectApp{{{Injected::App}}};
// Shared by the commands that need these two values and nothing more, from
// add_batch_download_tasks down to update_video_item. The name of each injection list spells its
// entries in order, so a changed list needs a new name as well as a look at each row using it.
constexpr std::array<InjectedSpec, 2> InjectAppBackend{{{Injected::App}, {Injected::Backend}}};
// Injected::AiRuntime and Injected::Runtime are separate kinds even when both carry
// "AiTranscriptRuntime". perform_runtime_activity_action and get_ephemeral_runtime_activities use
// the AiRuntime form, while generate_ai_transcript and cancel_ai_transcript use the Runtime form,
// so the lists are not interchangeable.
constexpr std::array<InjectedSpec, 3> InjectAppBackendAiRuntimeAiTranscript{
    {{Injected::App}, {Injected::Backend}, {Injected::AiRuntime, "AiTranscriptRuntime"}}};
// Used by the four updater commands: check, install, cancel the download and skip a version. Each
// of them is given PendingUpdate after App and Backend.
constexpr std::array<InjectedSpec, 3> InjectAppBackendPendingUpdate{
    {{Injected::App}, {Injected::Backend}, {Injected::PendingUpdate}}};
// For generate_ai_transcript alone. It differs from the list for perform_runtime_activity_action
// just in the kind of its last entry, which is easy to miss when copying a row.
constexpr std::array<InjectedSpec, 3> InjectAppBackendRuntimeAiTranscript{
    {{Injected::App}, {Injected::Backend}, {Injected::Runtime, "AiTranscriptRuntime"}}};
// Caller stands between App and Backend here, so this list is not InjectAppBackend with extra
// entries at the end. Its two users are enqueue_douyin_browser_capture and
// resolve_douyin_browser_homepage_snapshot.
constexpr std::array<InjectedSpec, 4> InjectAppCallerBackendRuntimeDouyinBrowser{
    {{Injected::App}, {Injected::Caller}, {Injected::Backend}, {Injected::Runtime, "DouyinBrowserRuntime"}}};
// The same as the list above without Backend. The three commands that use it, which clear, query
// and open the browser, all answer with DouyinBrowserStatusSnapshot rather than AppState.
constexpr std::array<InjectedSpec, 3> InjectAppCallerRuntimeDouyinBrowser{
    {{Injected::App}, {Injected::Caller}, {Injected::Runtime, "DouyinBrowserRuntime"}}};
// Injected::Runtime covers several different runtimes, so the second field has to name the one
// that is meant. An entry with the kind alone would not tell this runtime from the browser or the
// transcript one.
constexpr std::array<InjectedSpec, 2> InjectAppRuntimeSenseVoiceModel{
    {{Injected::App}, {Injected::Runtime, "SenseVoiceModelRuntime"}}};
// cancel_ai_transcript needs neither App nor Backend: the runtime and the request id from the
// payload are all its row supplies.
constexpr std::array<InjectedSpec, 1> InjectRuntimeAiTranscript{{{Injected::Runtime, "AiTranscriptRuntime"}}};
constexpr std::array<InjectedSpec, 1> InjectRuntimeMovunaLifecycle{
    {{Injected::Runtime, "MovunaLifecycleRuntime"}}};
// Used to read the status and to open the login. check_wechat_yuanbao_login_status is not in this
// group: its row injects App and Backend instead of the runtime.
constexpr std::array<InjectedSpec, 1> InjectRuntimeYuanbao{{{Injected::Runtime, "YuanbaoRuntime"}}};

// Payload arguments, in the order the implementing function takes them.
constexpr std::array<ArgSpec, 3> AddBatchDownloadTasksArgs{{
    {"links", ArgKind::TextList},
    {"queueOnly", ArgKind::Flag},
    {"allowDuplicate", ArgKind::Flag, Optional},
}};

// The array size is written by hand in each of these lists. Listing more rows than the size does
// not compile, but a size larger than the number of rows can leave a blank spec at the end, so
// change the two together.
constexpr std::array<ArgSpec, 2> AddBatchOcrTasksArgs{{
    {"ids", ArgKind::UuidList},
    {"forceOverwrite", ArgKind::Flag},
}};

// Takes the same list of ids as add_batch_ocr_tasks but has no overwrite flag. The rows also
// differ in how they run: OCR tasks are queued as a Sync command, transcription tasks as a Long
// one.
constexpr std::array<ArgSpec, 1> AddBatchTranscriptionTasksArgs{{
    {"ids", ArgKind::UuidList},
}};

// The single-link form of add_batch_download_tasks: one Text in place of a TextList, and no
// queueOnly. The optional allowDuplicate has the same key and kind in both.
constexpr std::array<ArgSpec, 2> AddDownloadTaskArgs{{
    {"link", ArgKind::Text},
    {"allowDuplicate", ArgKind::Flag, Optional},
}};

constexpr std::array<ArgSpec, 1> AppendMovunaFileToActiveLibraryArgs{{
    {"path", ArgKind::Text},
}};

// The whole payload sits under the one key `request`, and the fourth field names the record type
// it must match. The record's own fields are not listed in this table. Since the value is an
// object, its source text is also kept in InvokeMessage::argument_texts, where a key written twice
// can still be seen.
constexpr std::array<ArgSpec, 1> ApplyAiTranscriptCandidateArgs{{
    {"request", ArgKind::Record, Required, "ApplyAiTranscriptCandidateRequest"},
}};

// For a RecordList the fourth field names the type of one element, not of the list. failedCount
// travels as a separate number because the list holds path updates and has no place for a count.
constexpr std::array<ArgSpec, 2> ApplyVideoFirstFrameOptimizationArgs{{
    {"updates", ArgKind::RecordList, Required, "VideoFirstFramePathUpdate"},
    {"failedCount", ArgKind::U64},
}};

// Just the ids are required. A call that leaves out both other arguments still fits this spec,
// though it names no field to change.
constexpr std::array<ArgSpec, 3> BatchUpdateVideoFieldsArgs{{
    {"ids", ArgKind::UuidList},
    {"contentType", ArgKind::Text, Optional},
    {"remark", ArgKind::Text, Optional},
}};

// The request id is Text, unlike the ids of videos, which are declared as Uuid or UuidList
// throughout these arrays.
constexpr std::array<ArgSpec, 1> CancelAiTranscriptArgs{{
    {"requestId", ArgKind::Text},
}};

// The commands that cancel, delete, pause, resume and retry one download task all take this same
// shape. Each has an array of its own, so the arguments of one can change without touching the
// other four.
constexpr std::array<ArgSpec, 1> CancelDownloadTaskArgs{{
    {"taskId", ArgKind::Text},
}};

constexpr std::array<ArgSpec, 1> CheckAppUpdateArgs{{
    {"background", ArgKind::Flag},
}};

// The flag is required, as it is for move_videos_to_trash and purge_videos_from_trash. The page
// has to state its choice about local files in each call, because making the flag optional would
// let a call pass without one.
constexpr std::array<ArgSpec, 1> ClearAllCompletedRecordsWithBackupArgs{{
    {"deleteLocalFiles", ArgKind::Flag},
}};

// The specs describe each argument by itself. Nothing in this list relates copyIntoRepository to
// moveIntoRepository, so how the two combine is not expressed here, and both may also be absent.
constexpr std::array<ArgSpec, 5> ConvertStandaloneMovunaToLibraryArgs{{
    {"databasePath", ArgKind::Text},
    {"targetRoot", ArgKind::Text},
    {"relinkMaterialDir", ArgKind::Text, Optional},
    {"copyIntoRepository", ArgKind::Flag, Optional},
    {"moveIntoRepository", ArgKind::Flag, Optional},
}};

// imageKind is plain Text, so its accepted values are not listed in this table. The one argument
// that does carry such a list is `action` of perform_runtime_activity_action.
constexpr std::array<ArgSpec, 2> CopyVideoImageToClipboardArgs{{
    {"id", ArgKind::Uuid},
    {"imageKind", ArgKind::Text},
}};

constexpr std::array<ArgSpec, 1> CreateMovunaFileInActiveLibraryArgs{{
    {"fileName", ArgKind::Text},
}};

// The new library is given as a parent folder plus a name. create_video_library_in_folder takes a
// single complete folder path instead, so the keys of the two calls cannot be swapped.
constexpr std::array<ArgSpec, 2> CreateVideoLibraryArgs{{
    {"parentDir", ArgKind::Text},
    {"name", ArgKind::Text},
}};

constexpr std::array<ArgSpec, 1> CreateVideoLibraryInFolderArgs{{
    {"folderPath", ArgKind::Text},
}};

constexpr std::array<ArgSpec, 1> DeleteDownloadTaskArgs{{
    {"taskId", ArgKind::Text},
}};

constexpr std::array<ArgSpec, 1> EnqueueDouyinBrowserCaptureArgs{{
    {"resourceId", ArgKind::Text},
}};

// Both lists must be present. This differs from export_markdown_records, where a call may leave
// out `ids` altogether.
constexpr std::array<ArgSpec, 3> ExportCompletedTableReportArgs{{
    {"targetPath", ArgKind::Text},
    {"ids", ArgKind::UuidList},
    {"columnKeys", ArgKind::TextList},
}};

// Both arguments are optional, so a payload without either key fits. Code behind this command has
// to handle all four combinations of present and absent.
constexpr std::array<ArgSpec, 2> ExportMarkdownRecordsArgs{{
    {"scope", ArgKind::Text, Optional},
    {"ids", ArgKind::UuidList, Optional},
}};

// An example of why Required exists: the type name is the fourth field, so the third cannot be
// skipped even though the argument is an ordinary required one.
constexpr std::array<ArgSpec, 3> ExportVideosToMovunaFileArgs{{
    {"targetPath", ArgKind::Text},
    {"ids", ArgKind::UuidList},
    {"options", ArgKind::Record, Required, "MovunaSelectionExportOptions"},
}};

constexpr std::array<ArgSpec, 1> GenerateAiTranscriptArgs{{
    {"request", ArgKind::Record, Required, "GenerateAiTranscriptRequest"},
}};

constexpr std::array<ArgSpec, 1> GenerateVideoFirstFrameForOptimizationArgs{{
    {"id", ArgKind::Uuid},
}};

// The cursor is a record that the page sends with each call. This command runs as Async, the kind
// whose name matches the lane that CommandRunner keeps free of long work, so a long export does
// not hold up the deltas.
constexpr std::array<ArgSpec, 2> GetRuntimeStateDeltaArgs{{
    {"cursor", ArgKind::Record, Required, "RuntimeStateCursor"},
    {"lightweight", ArgKind::Flag, Optional},
}};

// The U64 kind rules out negative values for offset and limit. A page's own numbers are exact just
// up to 9007199254740991, far below the top of the U64 range, so that is the practical bound for
// values computed in JavaScript.
constexpr std::array<ArgSpec, 3> GetRuntimeVideoPageArgs{{
    {"token", ArgKind::Text},
    {"offset", ArgKind::U64},
    {"limit", ArgKind::U64},
}};

constexpr std::array<ArgSpec, 1> IdentifyPostCoversArgs{{
    {"ids", ArgKind::UuidList},
}};

constexpr std::array<ArgSpec, 1> ImportLocalVideosArgs{{
    {"paths", ArgKind::TextList},
}};

// All three switches have the same kind, so swapping two rows still compiles. The key ties a row
// to what the page sends and its position ties it to a parameter of the function, so a swap would
// hand over the wrong choice without an error.
constexpr std::array<ArgSpec, 4> ImportTableToActiveLibraryArgs{{
    {"path", ArgKind::Text},
    {"copyVideosIntoRepository", ArgKind::Flag},
    {"copyCoversIntoRepository", ArgKind::Flag},
    {"copyTranscriptsIntoRepository", ArgKind::Flag},
}};

// The attachment and subtitle commands call the video's id `videoId`, while the other commands on
// a single video call it `id`. The key is part of what pages send, so making the names uniform
// would break existing calls.
constexpr std::array<ArgSpec, 2> ImportVideoAttachmentsArgs{{
    {"videoId", ArgKind::Uuid},
    {"paths", ArgKind::TextList},
}};

// Takes the same ids as package_complete_video_library but no target folder. It answers with a
// CompletePackagePreflight, where the packaging command itself answers with AppState.
constexpr std::array<ArgSpec, 1> InspectCompleteVideoLibraryPackageArgs{{
    {"ids", ArgKind::UuidList},
}};

constexpr std::array<ArgSpec, 1> InspectMovunaFilesArgs{{
    {"path", ArgKind::Text},
}};

constexpr std::array<ArgSpec, 1> InspectMovunaOpenContextArgs{{
    {"path", ArgKind::Text},
}};

constexpr std::array<ArgSpec, 1> InspectSpeechCloudPreflightCommandArgs{{
    {"mode", ArgKind::Text},
}};

// With its one argument optional, this command can be called with no arguments at all.
constexpr std::array<ArgSpec, 1> InspectToolchainArgs{{
    {"force", ArgKind::Flag, Optional},
}};

// The one Channel argument in these lists. Its fourth field names what travels over the channel,
// AppUpdateEvent, while the command's own answer is null.
constexpr std::array<ArgSpec, 1> InstallAppUpdateArgs{{
    {"onEvent", ArgKind::Channel, Required, "AppUpdateEvent"},
}};

constexpr std::array<ArgSpec, 1> ListVideoAttachmentsArgs{{
    {"videoId", ArgKind::Uuid},
}};

constexpr std::array<ArgSpec, 1> LoadSrtSubtitleArgs{{
    {"videoId", ArgKind::Uuid},
}};

constexpr std::array<ArgSpec, 1> MigrateUserDataRootArgs{{
    {"targetDir", ArgKind::Text},
}};

// Matches the arguments of purge_videos_from_trash in keys, kinds and order. The command name
// alone decides which of the two operations runs, so a mistyped pairing in the table would not
// show up as an argument error.
constexpr std::array<ArgSpec, 2> MoveVideosToTrashArgs{{
    {"ids", ArgKind::UuidList},
    {"deleteLocalFiles", ArgKind::Flag},
}};

constexpr std::array<ArgSpec, 1> NotifyActionArgs{{
    {"action", ArgKind::Text},
}};

constexpr std::array<ArgSpec, 1> OpenDouyinBrowserArgs{{
    {"url", ArgKind::Text},
}};

constexpr std::array<ArgSpec, 1> OpenExternalLinkArgs{{
    {"target", ArgKind::Text},
}};

// Takes a path straight from the page, and its row injects nothing. open_video_in_explorer has the
// same selectFile flag but takes a video id, and its row injects App and Backend.
constexpr std::array<ArgSpec, 2> OpenPathInExplorerArgs{{
    {"path", ArgKind::Text},
    {"selectFile", ArgKind::Flag},
}};

constexpr std::array<ArgSpec, 1> OpenStandaloneMovunaReadOnlyArgs{{
    {"path", ArgKind::Text},
}};

// A relative path has a meaning just together with the video it belongs to, so the two arguments
// go as a pair. The same pair picks out an attachment for the preview and remove commands.
constexpr std::array<ArgSpec, 3> OpenVideoAttachmentArgs{{
    {"videoId", ArgKind::Uuid},
    {"relativePath", ArgKind::Text},
    {"reveal", ArgKind::Flag},
}};

constexpr std::array<ArgSpec, 2> OpenVideoInExplorerArgs{{
    {"id", ArgKind::Uuid},
    {"selectFile", ArgKind::Flag},
}};

constexpr std::array<ArgSpec, 1> OpenVideoLibraryArgs{{
    {"path", ArgKind::Text},
}};

constexpr std::array<ArgSpec, 2> PackageCompleteVideoLibraryArgs{{
    {"targetDir", ArgKind::Text},
    {"ids", ArgKind::UuidList},
}};

constexpr std::array<ArgSpec, 1> PauseDownloadTaskArgs{{
    {"taskId", ArgKind::Text},
}};

// Uses all five fields of ArgSpec: key, kind, flag, type name and the list of allowed texts. With
// that list "retry" is an accepted action, while "Retry" or "stop" is not among the five.
constexpr std::array<ArgSpec, 2> PerformRuntimeActivityActionArgs{{
    {"activityId", ArgKind::Text},
    {"action", ArgKind::Enum, Required, "RuntimeActivityAction", RuntimeActivityActions},
}};

// U8 limits quality to 0 through 255, and any narrower range is not stated here. pixelWidth and
// pixelHeight are separate optional arguments, so a call may give one without the other. The
// command runs as Async, like the other frequent short reads.
constexpr std::array<ArgSpec, 7> PrepareThumbnailArgs{{
    {"imagePath", ArgKind::Text},
    {"quality", ArgKind::U8},
    {"taskId", ArgKind::Text, Optional},
    {"imageKind", ArgKind::Text, Optional},
    {"pixelWidth", ArgKind::U32, Optional},
    {"pixelHeight", ArgKind::U32, Optional},
    {"cacheOnly", ArgKind::Flag, Optional},
}};

constexpr std::array<ArgSpec, 2> PrepareVideoAttachmentPreviewArgs{{
    {"videoId", ArgKind::Uuid},
    {"relativePath", ArgKind::Text},
}};

constexpr std::array<ArgSpec, 1> PrepareVideoTimelineFramesArgs{{
    {"id", ArgKind::Uuid},
}};

constexpr std::array<ArgSpec, 1> PreviewTableImportArgs{{
    {"path", ArgKind::Text},
}};

constexpr std::array<ArgSpec, 2> PurgeVideosFromTrashArgs{{
    {"ids", ArgKind::UuidList},
    {"deleteLocalFiles", ArgKind::Flag},
}};

constexpr std::array<ArgSpec, 1> RecognizeOcrTextArgs{{
    {"id", ArgKind::Uuid},
}};

constexpr std::array<ArgSpec, 1> RefreshVideoMetadataBatchArgs{{
    {"ids", ArgKind::UuidList},
}};

constexpr std::array<ArgSpec, 1> RegenerateVideoFirstFramesArgs{{
    {"ids", ArgKind::UuidList},
}};

// Here copyIntoRepository is required and just moveIntoRepository may be missing, whereas
// convert_standalone_movuna_to_library makes both optional. Copying a row from one list to the
// other would change what pages must send.
constexpr std::array<ArgSpec, 4> RelinkMissingVideosFromFolderArgs{{
    {"materialDir", ArgKind::Text},
    {"copyIntoRepository", ArgKind::Flag},
    {"moveIntoRepository", ArgKind::Flag, Optional},
    {"ids", ArgKind::UuidList, Optional},
}};

// The choice about the file is one Text, materialMode, not the pair of copy and move flags used by
// relink_missing_videos_from_folder.
constexpr std::array<ArgSpec, 3> RelinkVideoFileArgs{{
    {"id", ArgKind::Uuid},
    {"sourcePath", ArgKind::Text},
    {"materialMode", ArgKind::Text},
}};

constexpr std::array<ArgSpec, 1> RemoveRecentRepositoryArgs{{
    {"databasePath", ArgKind::Text},
}};

constexpr std::array<ArgSpec, 2> RemoveVideoAttachmentArgs{{
    {"videoId", ArgKind::Uuid},
    {"relativePath", ArgKind::Text},
}};

constexpr std::array<ArgSpec, 1> RenameActiveDatabaseFileArgs{{
    {"newFileName", ArgKind::Text},
}};

// The row for this command answers with a single VideoItem, while rename_active_database_file,
// which takes the same newFileName key, answers with the whole AppState.
constexpr std::array<ArgSpec, 2> RenameVideoFileArgs{{
    {"id", ArgKind::Uuid},
    {"newFileName", ArgKind::Text},
}};

constexpr std::array<ArgSpec, 1> RepairToolchainArgs{{
    {"tool", ArgKind::Text},
}};

// U16 holds 0 through 65535, so a recentCount of 70000 is outside the kind. There is no address
// argument: the command works with the browser runtime that its row injects.
constexpr std::array<ArgSpec, 3> ResolveDouyinBrowserHomepageSnapshotArgs{{
    {"recentCount", ArgKind::U16},
    {"recentDays", ArgKind::U16},
    {"skipDownloaded", ArgKind::Flag},
}};

// The three middle arguments match those of the browser snapshot command in key and kind. The two
// around them, the input text and the cookie browser, are needed because this row injects no
// browser runtime.
constexpr std::array<ArgSpec, 5> ResolveDouyinHomepagePreviewArgs{{
    {"input", ArgKind::Text},
    {"recentCount", ArgKind::U16},
    {"recentDays", ArgKind::U16},
    {"skipDownloaded", ArgKind::Flag},
    {"cookieBrowser", ArgKind::Text},
}};

constexpr std::array<ArgSpec, 1> ResolveVideoPathArgs{{
    {"id", ArgKind::Uuid},
}};

constexpr std::array<ArgSpec, 1> RestoreTaskCenterArchivedRecordsArgs{{
    {"ids", ArgKind::UuidList},
}};

constexpr std::array<ArgSpec, 1> RestoreVideosFromTrashArgs{{
    {"ids", ArgKind::UuidList},
}};

constexpr std::array<ArgSpec, 1> ResumeDownloadTaskArgs{{
    {"taskId", ArgKind::Text},
}};

constexpr std::array<ArgSpec, 1> RetryDownloadTaskArgs{{
    {"taskId", ArgKind::Text},
}};

constexpr std::array<ArgSpec, 1> SaveAiAssistantPreferencesArgs{{
    {"request", ArgKind::Record, Required, "SaveAiPreferencesRequest"},
}};

constexpr std::array<ArgSpec, 1> SaveAiWorkspaceLayoutArgs{{
    {"request", ArgKind::Record, Required, "SaveAiLayoutRequest"},
}};

constexpr std::array<ArgSpec, 1> SaveDeepseekApiKeyArgs{{
    {"apiKey", ArgKind::Text},
}};

constexpr std::array<ArgSpec, 2> SaveSrtSubtitleArgs{{
    {"videoId", ArgKind::Uuid},
    {"srtText", ArgKind::Text},
}};

constexpr std::array<ArgSpec, 1> SaveTranscriptWorkspaceArgs{{
    {"request", ArgKind::Record, Required, "SaveTranscriptWorkspaceRequest"},
}};

constexpr std::array<ArgSpec, 1> SaveVideoLibraryCopyArgs{{
    {"targetPath", ArgKind::Text},
}};

// Which names `key` may hold is not listed here, since both arguments are plain Text. The answer
// is a CloudCredentialStatusSnapshot, the same type that get_cloud_credential_status gives.
constexpr std::array<ArgSpec, 2> SetCloudCredentialArgs{{
    {"key", ArgKind::Text},
    {"value", ArgKind::Text},
}};

constexpr std::array<ArgSpec, 1> SetVideoFirstFrameAsPostCoverArgs{{
    {"ids", ArgKind::UuidList},
}};

// The time is the one argument of kind Number. Unlike the unsigned integer kinds it can carry a
// fraction, so a frame at 12.5 seconds can be asked for.
constexpr std::array<ArgSpec, 3> SetVideoFrameAtTimestampArgs{{
    {"id", ArgKind::Uuid},
    {"timestampSeconds", ArgKind::Number},
    {"targetKind", ArgKind::Text},
}};

constexpr std::array<ArgSpec, 1> TestAliyunFunasrConfigArgs{{
    {"model", ArgKind::Text, Optional},
}};

constexpr std::array<ArgSpec, 1> TestSpeechCloudConnectionCommandArgs{{
    {"mode", ArgKind::Text},
}};

constexpr std::array<ArgSpec, 1> TranscribeVideoArgs{{
    {"id", ArgKind::Uuid},
}};

constexpr std::array<ArgSpec, 1> UndoAiTranscriptApplicationArgs{{
    {"request", ArgKind::Record, Required, "UndoAiTranscriptApplicationRequest"},
}};

// The patch is an Object, not a Record: no type name follows, so the spec asks for a JSON object
// and leaves its keys open.
constexpr std::array<ArgSpec, 2> UpdateSettingsPatchArgs{{
    {"patch", ArgKind::Object},
    {"expectedDatabasePath", ArgKind::Text, Optional},
}};

// Just the id is required. The 19 Text arguments in a row are the easiest place to swap two by
// mistake, because the kinds match and the compiler accepts any order. The five counts, from
// likeCount to playCount, are Text too, so a shortened form such as "1.2k" fits as well as plain
// digits.
constexpr std::array<ArgSpec, 23> UpdateVideoItemArgs{{
    {"id", ArgKind::Uuid},
    {"title", ArgKind::Text, Optional},
    {"authorNickname", ArgKind::Text, Optional},
    {"platform", ArgKind::Text, Optional},
    {"publishTime", ArgKind::Text, Optional},
    {"contentType", ArgKind::Text, Optional},
    {"remark", ArgKind::Text, Optional},
    {"publishText", ArgKind::Text, Optional},
    {"likeCount", ArgKind::Text, Optional},
    {"commentCount", ArgKind::Text, Optional},
    {"shareCount", ArgKind::Text, Optional},
    {"favoriteCount", ArgKind::Text, Optional},
    {"playCount", ArgKind::Text, Optional},
    {"transcriptText", ArgKind::Text, Optional},
    {"ocrText", ArgKind::Text, Optional},
    {"expectedTranscriptText", ArgKind::Text, Optional},
    {"expectedOcrText", ArgKind::Text, Optional},
    {"transcriptSource", ArgKind::Text, Optional},
    {"sourceLink", ArgKind::Text, Optional},
    {"downloadedVideoPath", ArgKind::Text, Optional},
    {"customFieldValues", ArgKind::TextMap, Optional},
    {"customFieldPatch", ArgKind::TextMap, Optional},
    {"customFieldRemoveKeys", ArgKind::TextList, Optional},
}};

// The content arrives inside the message, so it counts toward MaxMessageBytes: 64 * 1024 * 1024 is
// 67108864 bytes for the whole JSON text. Escaped quotes and line breaks take extra bytes, so the
// largest file text is somewhat smaller than that.
constexpr std::array<ArgSpec, 2> WriteTextFileArgs{{
    {"targetPath", ArgKind::Text},
    {"content", ArgKind::Text},
}};

// Fields in order: command name, run kind, payload arguments, answer type, injected values,
// implementing function. An empty pair of braces means no arguments or no injected values. Insert
// a new row at its place by name and raise the count with it. The answer type and function path
// are just text, so the compiler does not notice when they fall out of step with the code they
// name. The run kinds share their names with the lanes of CommandRunner, where a slow job in the
// sync lane delays all sync jobs behind it.
constexpr std::array<CommandSpec, 127> Commands{{
    {"add_batch_download_tasks",
     RunKind::Sync,
     AddBatchDownloadTasksArgs,
     "AppState",
     InjectAppBackend,
     "commands::download_tasks::add_batch_download_tasks"},
    {"add_batch_ocr_tasks",
     RunKind::Sync,
     AddBatchOcrTasksArgs,
     "AppState",
     InjectAppBackend,
     "commands::transcript::add_batch_ocr_tasks"},
    {"add_batch_transcription_tasks",
     RunKind::Long,
     AddBatchTranscriptionTasksArgs,
     "AppState",
     InjectAppBackend,
     "commands::transcript::add_batch_transcription_tasks"},
    {"add_download_task",
     RunKind::Sync,
     AddDownloadTaskArgs,
     "AppState",
     InjectAppBackend,
     "commands::download_tasks::add_download_task"},
    {"append_movuna_file_to_active_library",
     RunKind::Long,
     AppendMovunaFileToActiveLibraryArgs,
     "AppState",
     InjectAppBackend,
     "commands::library_files::append_movuna_file_to_active_library"},
    {"apply_ai_transcript_candidate",
     RunKind::Sync,
     ApplyAiTranscriptCandidateArgs,
     "TranscriptWorkspaceMutationResponse",
     InjectAppBackend,
     "transcript_workspace::apply_ai_transcript_candidate"},
    {"apply_video_first_frame_optimization",
     RunKind::Long,
     ApplyVideoFirstFrameOptimizationArgs,
     "AppState",
     InjectAppBackend,
     "commands::media::apply_video_first_frame_optimization"},
    {"batch_update_video_fields",
     RunKind::Sync,
     BatchUpdateVideoFieldsArgs,
     "AppState",
     InjectAppBackend,
     "commands::record_edit::batch_update_video_fields"},
    {"cancel_ai_transcript",
     RunKind::Sync,
     CancelAiTranscriptArgs,
     "null",
     InjectRuntimeAiTranscript,
     "ai_transcript::cancel_ai_transcript"},
    {"cancel_app_update_download",
     RunKind::Sync,
     {},
     "AppState",
     InjectAppBackendPendingUpdate,
     "updater::cancel_app_update_download"},
    {"cancel_download_task",
     RunKind::Sync,
     CancelDownloadTaskArgs,
     "AppState",
     InjectAppBackend,
     "commands::download_tasks::cancel_download_task"},
    {"cancel_sensevoice_model_download",
     RunKind::Sync,
     {},
     "SenseVoiceModelStatus",
     InjectAppRuntimeSenseVoiceModel,
     "sensevoice::cancel_sensevoice_model_download_job, then sensevoice::sensevoice_model_status"},
    {"check_app_update",
     RunKind::Long,
     CheckAppUpdateArgs,
     "AppState",
     InjectAppBackendPendingUpdate,
     "updater::check_app_update"},
    {"check_bilibili_login_status",
     RunKind::Long,
     {},
     "PlatformLoginStatusSnapshot",
     {},
     "commands::check_bilibili_login_status"},
    {"check_douyin_login_status",
     RunKind::Long,
     {},
     "PlatformLoginStatusSnapshot",
     InjectAppBackend,
     "commands::check_douyin_login_status"},
    {"check_wechat_yuanbao_login_status",
     RunKind::Long,
     {},
     "YuanbaoSessionStatusSnapshot",
     InjectAppBackend,
     "yuanbao::check_wechat_yuanbao_login_status"},
    {"clear_all_completed_records_with_backup",
     RunKind::Long,
     ClearAllCompletedRecordsWithBackupArgs,
     "AppState",
     InjectAppBackend,
     "commands::clear_history::clear_all_completed_records_with_backup"},
    {"clear_all_tasks",
     RunKind::Sync,
     {},
     "AppState",
     InjectAppBackend,
     "commands::task_center::clear_all_tasks"},
    {"clear_douyin_browser_resources",
     RunKind::Sync,
     {},
     "DouyinBrowserStatusSnapshot",
     InjectAppCallerRuntimeDouyinBrowser,
     "douyin_browser::clear_douyin_browser_resources"},
    {"clear_failed_tasks",
     RunKind::Sync,
     {},
     "AppState",
     InjectAppBackend,
     "commands::task_center::clear_failed_tasks"},
    {"clear_runtime_logs", RunKind::Sync, {}, "AppState", InjectAppBackend, "commands::runtime_logs::clear_runtime_logs"},
    {"clear_task_center_archive",
     RunKind::Sync,
     {},
     "AppState",
     InjectAppBackend,
     "commands::task_center::clear_task_center_archive"},
    {"clear_thumbnail_cache",
     RunKind::Long,
     {},
     "null",
     InjectApp,
     "commands::thumbnails::clear_thumbnail_cache"},
    {"consume_lifecycle_open_targets",
     RunKind::Sync,
     {},
     "LifecycleOpenTarget[]",
     InjectRuntimeMovunaLifecycle,
     "tray_lifecycle::Lifecycle::consume_lifecycle_open_targets"},
    {"convert_standalone_movuna_to_library",
     RunKind::Long,
     ConvertStandaloneMovunaToLibraryArgs,
     "AppState",
     InjectAppBackend,
     "commands::library_files::convert_standalone_movuna_to_library"},
    {"copy_video_image_to_clipboard",
     RunKind::Long,
     CopyVideoImageToClipboardArgs,
     "AppState",
     InjectAppBackend,
     "commands::desktop::copy_video_image_to_clipboard"},
    {"create_movuna_file_in_active_library",
     RunKind::Sync,
     CreateMovunaFileInActiveLibraryArgs,
     "AppState",
     InjectAppBackend,
     "commands::library::create_movuna_file_in_active_library"},
    {"create_video_library",
     RunKind::Sync,
     CreateVideoLibraryArgs,
     "AppState",
     InjectAppBackend,
     "commands::library::create_video_library"},
    {"create_video_library_in_folder",
     RunKind::Sync,
     CreateVideoLibraryInFolderArgs,
     "AppState",
     InjectAppBackend,
     "commands::library::create_video_library_in_folder"},
    {"delete_download_task",
     RunKind::Sync,
     DeleteDownloadTaskArgs,
     "AppState",
     InjectAppBackend,
     "commands::download_tasks::delete_download_task"},
    {"enqueue_douyin_browser_capture",
     RunKind::Async,
     EnqueueDouyinBrowserCaptureArgs,
     "AppState",
     InjectAppCallerBackendRuntimeDouyinBrowser,
     "douyin_browser::enqueue_douyin_browser_capture"},
    {"export_completed_table_report",
     RunKind::Long,
     ExportCompletedTableReportArgs,
     "null",
     InjectAppBackend,
     "table_export::export_completed_table_report"},
    {"export_markdown_records",
     RunKind::Long,
     ExportMarkdownRecordsArgs,
     "AppState",
     InjectAppBackend,
     "commands::library_exports::export_markdown_records"},
    {"export_videos_to_movuna_file",
     RunKind::Long,
     ExportVideosToMovunaFileArgs,
     "null",
     InjectAppBackend,
     "commands::library_exports::export_videos_to_movuna_file"},
    {"generate_ai_transcript",
     RunKind::Long,
     GenerateAiTranscriptArgs,
     "AiTranscriptCandidateResponse",
     InjectAppBackendRuntimeAiTranscript,
     "ai_transcript::generate_ai_transcript"},
    {"generate_video_first_frame_for_optimization",
     RunKind::Long,
     GenerateVideoFirstFrameForOptimizationArgs,
     "string",
     InjectAppBackend,
     "commands::media::generate_video_first_frame_for_optimization"},
    {"get_cloud_credential_status",
     RunKind::Sync,
     {},
     "CloudCredentialStatusSnapshot",
     InjectAppBackend,
     "commands::speech_service::get_cloud_credential_status"},
    {"get_deepseek_balance",
     RunKind::Long,
     {},
     "DeepSeekBalanceSnapshot",
     InjectApp,
     "ai_transcript::get_deepseek_balance"},
    {"get_deepseek_models", RunKind::Long, {}, "string[]", InjectApp, "ai_transcript::get_deepseek_models"},
    {"get_default_user_data_root",
     RunKind::Sync,
     {},
     "string",
     InjectApp,
     "commands::library_files::get_default_user_data_root"},
    {"get_douyin_browser_status",
     RunKind::Sync,
     {},
     "DouyinBrowserStatusSnapshot",
     InjectAppCallerRuntimeDouyinBrowser,
     "douyin_browser::get_douyin_browser_status"},
    {"get_ephemeral_runtime_activities",
     RunKind::Sync,
     {},
     "RuntimeActivitySnapshot[]",
     InjectAiRuntimeAiTranscript,
     "system_monitor::get_ephemeral_runtime_activities"},
    {"get_runtime_activity_center_snapshot",
     RunKind::Async,
     {},
     "RuntimeActivityCenterSnapshot",
     InjectApp,
     "system_monitor::get_runtime_activity_center_snapshot"},
    {"get_runtime_resource_snapshot",
     RunKind::Async,
     {},
     "RuntimeResourceSnapshot",
     {},
     "commands::runtime::get_runtime_resource_snapshot"},
    {"get_runtime_state_delta",
     RunKind::Async,
     GetRuntimeStateDeltaArgs,
     "RuntimeStateDelta",
     InjectApp,
     "commands::runtime::get_runtime_state_delta"},
    {"get_runtime_task_overview",
     RunKind::Async,
     {},
     "RuntimeTaskOverview",
     InjectApp,
     "commands::runtime::get_runtime_task_overview"},
    {"get_runtime_video_page",
     RunKind::Async,
     GetRuntimeVideoPageArgs,
     "RuntimeVideoPage",
     InjectApp,
     "commands::runtime::get_runtime_video_page"},
    {"get_sensevoice_model_status",
     RunKind::Sync,
     {},
     "SenseVoiceModelStatus",
     InjectAppRuntimeSenseVoiceModel,
     "sensevoice::sensevoice_model_status"},
    {"get_startup_health_snapshot",
     RunKind::Long,
     {},
     "StartupHealthSnapshot",
     InjectAppBackend,
     "runtime_health::get_startup_health_snapshot"},
    {"get_wechat_yuanbao_status",
     RunKind::Sync,
     {},
     "YuanbaoSessionStatusSnapshot",
     InjectRuntimeYuanbao,
     "yuanbao::YuanbaoRuntime::status"},
    {"identify_post_covers",
     RunKind::Long,
     IdentifyPostCoversArgs,
     "AppState",
     InjectAppBackend,
     "commands::media::identify_post_covers"},
    {"import_local_videos",
     RunKind::Long,
     ImportLocalVideosArgs,
     "AppState",
     InjectAppBackend,
     "commands::library_material::import_local_videos"},
    {"import_table_to_active_library",
     RunKind::Long,
     ImportTableToActiveLibraryArgs,
     "AppState",
     InjectAppBackend,
     "commands::library_material::import_table_to_active_library"},
    {"import_video_attachments",
     RunKind::Long,
     ImportVideoAttachmentsArgs,
     "AttachmentImportResult",
     InjectAppBackend,
     "commands::video_attachments::import_video_attachments"},
    {"inspect_complete_video_library_package",
     RunKind::Long,
     InspectCompleteVideoLibraryPackageArgs,
     "CompletePackagePreflight",
     InjectAppBackend,
     "commands::complete_package::inspect_complete_video_library_package"},
    {"inspect_movuna_files",
     RunKind::Long,
     InspectMovunaFilesArgs,
     "MovunaFileCandidate[]",
     {},
     "commands::library_material::inspect_movuna_files"},
    {"inspect_movuna_open_context",
     RunKind::Long,
     InspectMovunaOpenContextArgs,
     "MovunaOpenContext",
     InjectAppBackend,
     "commands::library_material::inspect_movuna_open_context"},
    {"inspect_speech_cloud_preflight_command",
     RunKind::Long,
     InspectSpeechCloudPreflightCommandArgs,
     "SpeechCloudPreflightSnapshot",
     InjectAppBackend,
     "commands::speech_service::inspect_speech_cloud_preflight_command"},
    {"inspect_toolchain",
     RunKind::Long,
     InspectToolchainArgs,
     "ToolDiagnosticsSnapshot",
     InjectAppBackend,
     "commands::inspect_toolchain"},
    {"install_app_update",
     RunKind::Long,
     InstallAppUpdateArgs,
     "null",
     InjectAppBackendPendingUpdate,
     "updater::install_app_update"},
    {"list_video_attachments",
     RunKind::Long,
     ListVideoAttachmentsArgs,
     "RepositoryAttachment[]",
     InjectAppBackend,
     "commands::video_attachments::list_video_attachments"},
    {"load_ai_assistant_state",
     RunKind::Sync,
     {},
     "AiAssistantStateSnapshot",
     InjectApp,
     "ai_transcript::load_ai_assistant_state"},
    {"load_app_state", RunKind::Sync, {}, "AppState", InjectAppBackend, "commands::library::load_app_state"},
    {"load_srt_subtitle",
     RunKind::Sync,
     LoadSrtSubtitleArgs,
     "SrtSubtitleSnapshot",
     InjectAppBackend,
     "commands::transcript::load_srt_subtitle"},
    {"migrate_user_data_root",
     RunKind::Long,
     MigrateUserDataRootArgs,
     "AppState",
     InjectAppBackend,
     "commands::library_files::migrate_user_data_root"},
    {"move_videos_to_trash",
     RunKind::Long,
     MoveVideosToTrashArgs,
     "AppState",
     InjectAppBackend,
     "commands::trash::move_videos_to_trash"},
    {"notify_action", RunKind::Sync, NotifyActionArgs, "null", {}, ""},
    {"open_bilibili_login_page", RunKind::Long, {}, "null", {}, "commands::open_bilibili_login_page"},
    {"open_douyin_browser",
     RunKind::Async,
     OpenDouyinBrowserArgs,
     "DouyinBrowserStatusSnapshot",
     InjectAppCallerRuntimeDouyinBrowser,
     "douyin_browser::open_douyin_browser"},
    {"open_douyin_login_page", RunKind::Long, {}, "null", {}, "commands::open_douyin_login_page"},
    {"open_external_link",
     RunKind::Long,
     OpenExternalLinkArgs,
     "null",
     {},
     "commands::desktop::open_external_link"},
    {"open_path_in_explorer",
     RunKind::Long,
     OpenPathInExplorerArgs,
     "null",
     {},
     "commands::desktop::open_path_in_explorer"},
    {"open_standalone_movuna_read_only",
     RunKind::Long,
     OpenStandaloneMovunaReadOnlyArgs,
     "AppState",
     InjectAppBackend,
     "commands::library_files::open_standalone_movuna_read_only"},
    {"open_video_attachment",
     RunKind::Long,
     OpenVideoAttachmentArgs,
     "null",
     InjectAppBackend,
     "commands::video_attachments::open_video_attachment"},
    {"open_video_in_explorer",
     RunKind::Long,
     OpenVideoInExplorerArgs,
     "null",
     InjectAppBackend,
     "commands::desktop::open_video_in_explorer"},
    {"open_video_library",
     RunKind::Long,
     OpenVideoLibraryArgs,
     "AppState",
     InjectAppBackend,
     "commands::library::open_video_library"},
    {"open_wechat_yuanbao_login",
     RunKind::Long,
     {},
     "YuanbaoSessionStatusSnapshot",
     InjectRuntimeYuanbao,
     "yuanbao::open_wechat_yuanbao_login"},
    {"package_complete_video_library",
     RunKind::Long,
     PackageCompleteVideoLibraryArgs,
     "AppState",
     InjectAppBackend,
     "commands::complete_package::package_complete_video_library"},
    {"pause_all_download_tasks",
     RunKind::Sync,
     {},
     "AppState",
     InjectAppBackend,
     "commands::download_tasks::pause_all_download_tasks"},
    {"pause_download_task",
     RunKind::Sync,
     PauseDownloadTaskArgs,
     "AppState",
     InjectAppBackend,
     "commands::download_tasks::pause_download_task"},
    {"perform_runtime_activity_action",
     RunKind::Sync,
     PerformRuntimeActivityActionArgs,
     "RuntimeActivityActionResult",
     InjectAppBackendAiRuntimeAiTranscript,
     "system_monitor::perform_runtime_activity_action"},
    {"prepare_thumbnail",
     RunKind::Async,
     PrepareThumbnailArgs,
     "string",
     InjectAppBackend,
     "commands::thumbnails::prepare_thumbnail"},
    {"prepare_video_attachment_preview",
     RunKind::Long,
     PrepareVideoAttachmentPreviewArgs,
     "AttachmentPreviewSnapshot",
     InjectAppBackend,
     "commands::video_attachments::prepare_video_attachment_preview"},
    {"prepare_video_timeline_frames",
     RunKind::Long,
     PrepareVideoTimelineFramesArgs,
     "VideoTimelineSnapshot",
     InjectAppBackend,
     "commands::timeline::prepare_video_timeline_frames"},
    {"preview_table_import",
     RunKind::Long,
     PreviewTableImportArgs,
     "TableImportPreview",
     InjectAppBackend,
     "commands::library_material::preview_table_import"},
    {"purge_videos_from_trash",
     RunKind::Long,
     PurgeVideosFromTrashArgs,
     "AppState",
     InjectAppBackend,
     "commands::trash::purge_videos_from_trash"},
    {"read_clipboard_text", RunKind::Long, {}, "string", {}, "platform::Platform::clipboard_text"},
    {"recognize_ocr_text",
     RunKind::Sync,
     RecognizeOcrTextArgs,
     "AppState",
     InjectAppBackend,
     "commands::transcript::recognize_ocr_text"},
    {"refresh_video_metadata_batch",
     RunKind::Sync,
     RefreshVideoMetadataBatchArgs,
     "AppState",
     InjectAppBackend,
     "metadata_refresh::queue_video_metadata_refresh"},
    {"regenerate_video_first_frames",
     RunKind::Long,
     RegenerateVideoFirstFramesArgs,
     "AppState",
     InjectAppBackend,
     "commands::media::regenerate_video_first_frames"},
    {"relink_missing_videos_from_folder",
     RunKind::Long,
     RelinkMissingVideosFromFolderArgs,
     "AppState",
     InjectAppBackend,
     "commands::library_material::relink_missing_videos_from_folder"},
    {"relink_video_file",
     RunKind::Long,
     RelinkVideoFileArgs,
     "AppState",
     InjectAppBackend,
     "commands::library_material::relink_video_file"},
    {"remove_recent_repository",
     RunKind::Sync,
     RemoveRecentRepositoryArgs,
     "AppState",
     InjectAppBackend,
     "commands::library::remove_recent_repository"},
    {"remove_video_attachment",
     RunKind::Sync,
     RemoveVideoAttachmentArgs,
     "RepositoryAttachment[]",
     InjectAppBackend,
     "commands::video_attachments::remove_video_attachment"},
    {"rename_active_database_file",
     RunKind::Sync,
     RenameActiveDatabaseFileArgs,
     "AppState",
     InjectAppBackend,
     "commands::library_exports::rename_active_database_file"},
    {"rename_video_file",
     RunKind::Sync,
     RenameVideoFileArgs,
     "VideoItem",
     InjectAppBackend,
     "commands::library_material::rename_video_file"},
    {"repair_toolchain",
     RunKind::Long,
     RepairToolchainArgs,
     "ToolDiagnosticsSnapshot",
     InjectAppBackend,
     "commands::repair_toolchain"},
    {"resolve_douyin_browser_homepage_snapshot",
     RunKind::Long,
     ResolveDouyinBrowserHomepageSnapshotArgs,
     "CreatorHomepagePreviewSnapshot",
     InjectAppCallerBackendRuntimeDouyinBrowser,
     "douyin_browser::resolve_douyin_browser_homepage_snapshot"},
    {"resolve_douyin_homepage_preview",
     RunKind::Long,
     ResolveDouyinHomepagePreviewArgs,
     "CreatorHomepagePreviewSnapshot",
     InjectAppBackend,
     "commands::homepage_preview::resolve_douyin_homepage_preview"},
    {"resolve_video_path",
     RunKind::Sync,
     ResolveVideoPathArgs,
     "string",
     InjectAppBackend,
     "commands::desktop::resolve_video_path"},
    {"restore_last_cleared_records",
     RunKind::Long,
     {},
     "AppState",
     InjectAppBackend,
     "commands::clear_history::restore_last_cleared_records"},
    {"restore_task_center_archived_records",
     RunKind::Sync,
     RestoreTaskCenterArchivedRecordsArgs,
     "AppState",
     InjectAppBackend,
     "commands::task_center::restore_task_center_archived_records"},
    {"restore_videos_from_trash",
     RunKind::Sync,
     RestoreVideosFromTrashArgs,
     "AppState",
     InjectAppBackend,
     "commands::trash::restore_videos_from_trash"},
    {"resume_all_download_tasks",
     RunKind::Sync,
     {},
     "AppState",
     InjectAppBackend,
     "commands::download_tasks::resume_all_download_tasks"},
    {"resume_download_task",
     RunKind::Sync,
     ResumeDownloadTaskArgs,
     "AppState",
     InjectAppBackend,
     "commands::download_tasks::resume_download_task"},
    {"retry_download_task",
     RunKind::Sync,
     RetryDownloadTaskArgs,
     "AppState",
     InjectAppBackend,
     "commands::download_tasks::retry_download_task"},
    {"save_ai_assistant_preferences",
     RunKind::Sync,
     SaveAiAssistantPreferencesArgs,
     "AiAssistantStateSnapshot",
     InjectApp,
     "ai_transcript::save_ai_assistant_preferences"},
    {"save_ai_workspace_layout",
     RunKind::Sync,
     SaveAiWorkspaceLayoutArgs,
     "AiAssistantStateSnapshot",
     InjectApp,
     "ai_transcript::save_ai_workspace_layout"},
    {"save_deepseek_api_key",
     RunKind::Sync,
     SaveDeepseekApiKeyArgs,
     "AiAssistantStateSnapshot",
     InjectApp,
     "ai_transcript::save_deepseek_api_key"},
    {"save_srt_subtitle",
     RunKind::Sync,
     SaveSrtSubtitleArgs,
     "SrtSubtitleSnapshot",
     InjectAppBackend,
     "commands::transcript::save_srt_subtitle"},
    {"save_transcript_workspace",
     RunKind::Sync,
     SaveTranscriptWorkspaceArgs,
     "AppState",
     InjectAppBackend,
     "transcript_workspace::save_transcript_workspace"},
    {"save_video_library",
     RunKind::Sync,
     {},
     "AppState",
     InjectAppBackend,
     "commands::library::save_video_library"},
    {"save_video_library_copy",
     RunKind::Long,
     SaveVideoLibraryCopyArgs,
     "AppState",
     InjectAppBackend,
     "commands::library_exports::save_video_library_copy"},
    {"scan_video_library", RunKind::Long, {}, "AppState", InjectAppBackend, "commands::library_material::scan_video_library"},
    {"set_cloud_credential",
     RunKind::Sync,
     SetCloudCredentialArgs,
     "CloudCredentialStatusSnapshot",
     InjectAppBackend,
     "commands::speech_service::set_cloud_credential"},
    {"set_video_first_frame_as_post_cover",
     RunKind::Long,
     SetVideoFirstFrameAsPostCoverArgs,
     "AppState",
     InjectAppBackend,
     "commands::media::set_video_first_frame_as_post_cover"},
    {"set_video_frame_at_timestamp",
     RunKind::Long,
     SetVideoFrameAtTimestampArgs,
     "AppState",
     InjectAppBackend,
     "commands::media::set_video_frame_at_timestamp"},
    {"skip_app_update_version",
     RunKind::Sync,
     {},
     "AppState",
     InjectAppBackendPendingUpdate,
     "updater::skip_app_update_version"},
    {"start_sensevoice_model_download",
     RunKind::Sync,
     {},
     "SenseVoiceModelStatus",
     InjectAppRuntimeSenseVoiceModel,
     "commands::transcript::start_sensevoice_model_download"},
    {"test_aliyun_funasr_config",
     RunKind::Long,
     TestAliyunFunasrConfigArgs,
     "string",
     InjectAppBackend,
     "commands::speech_service::test_aliyun_funasr_config"},
    {"test_speech_cloud_connection_command",
     RunKind::Long,
     TestSpeechCloudConnectionCommandArgs,
     "string",
     InjectAppBackend,
     "commands::speech_service::test_speech_cloud_connection_command"},
    {"transcribe_video",
     RunKind::Long,
     TranscribeVideoArgs,
     "AppState",
     InjectAppBackend,
     "commands::transcript::transcribe_video"},
    {"undo_ai_transcript_application",
     RunKind::Sync,
     UndoAiTranscriptApplicationArgs,
     "TranscriptWorkspaceMutationResponse",
     InjectAppBackend,
     "transcript_workspace::undo_ai_transcript_application"},
    {"update_sensevoice_model",
     RunKind::Sync,
     {},
     "SenseVoiceModelStatus",
     InjectAppRuntimeSenseVoiceModel,
     "commands::transcript::update_sensevoice_model"},
    {"update_settings_patch",
     RunKind::Async,
     UpdateSettingsPatchArgs,
     "AppState",
     InjectAppBackend,
     "commands::settings::update_settings_patch"},
    {"update_video_item",
     RunKind::Sync,
     UpdateVideoItemArgs,
     "AppState",
     InjectAppBackend,
     "commands::record_edit::update_video_item"},
    {"write_text_file", RunKind::Sync, WriteTextFileArgs, "null", {}, "commands::desktop::write_text_file"},
}};

// Compares each row with the one before it. It is constexpr so that the assertion below can run it
// during compilation, at no cost when the program starts.
constexpr bool sorted_by_name()
{
    // Starts at 1 because each step looks back at i - 1. A table with one row would skip the loop
    // and count as sorted.
    for (std::size_t i = 1; i < Commands.size(); ++i)
    {
        // The test is a strict "less than", so two rows with the same name fail as well as two in
        // the wrong order. A name that is the beginning of another sorts first:
        // "save_video_library" must stand before "save_video_library_copy".
        if (!(Commands[i - 1].name < Commands[i].name))
        {
            // One bad pair is enough, since the order of neighbours decides the order of the whole
            // table.
            return false;
        }
    }
    return true;
}
// Turns a misplaced or repeated row into a build error. Without it the program would still
// compile, and the binary search could step past a command that is in the table and report it as
// unknown.
static_assert(sorted_by_name(), "find_command relies on the table being sorted by name");

} // namespace

// Gives callers the whole table in name order, for uses that go through all commands rather than
// look up one.
std::span<CommandSpec const> command_table()
{
    // The array converts to a span without copying. It has static storage, so the span and any
    // pointer into it stay valid for the whole run.
    return Commands;
}

// Returns the row for an exact, case-sensitive match, or null when no command has that name. The
// caller must test for null before use. The row belongs to the table and must not be freed.
CommandSpec const* find_command(std::string_view name)
{
    // Finds the first row whose name is not less than the one asked for, in about seven
    // comparisons for 127 rows. The lambda takes a row on the left and a plain name on the right,
    // so no CommandSpec has to be built for the search. It must order names the same way as
    // sorted_by_name does.
    auto it = std::lower_bound(Commands.begin(),
                               Commands.end(),
                               name,
                               [](CommandSpec const& spec, std::string_view n) { return spec.name < n; });
    // The search gives a position, not a match. "pause_download" lands on "pause_download_task",
    // so the names still have to be compared. A name after the last row, such as "zzz", gives the
    // end iterator, which must not be read; that is why the end test comes first.
    if (it == Commands.end() || it->name != name)
    {
        // An unknown name is an ordinary result here, reported by null and not by an exception. An
        // empty name ends here too: it lands on the first row, whose name differs.
        return nullptr;
    }
    // Turns the iterator into a plain pointer, since the iterator type of std::array need not be
    // one.
    return &*it;
}

} // namespace ipc
