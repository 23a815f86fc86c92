#pragma once

// The vocabulary of hidden record keys: facts without a field of their own, kept in a record's or task's
// `customFieldValues` (readers look there first, then in the record's map of unknown keys) under keys
// that begin with "__"; the few marked below live in the unknown keys of tasks, settings, the library or
// its package. Every module names a key through this header, so each is spelled once; stored libraries
// and state files rely on these exact spellings, so they never change.
//
// The constants are character arrays rather than string views so that they stand wherever the text
// stands: map keys, JSON members, string-view tables and prefixes to which a number is appended.
//
// Threading: constants only.

namespace repository::relink::hidden_keys
{

// What every hidden key begins with.
inline constexpr char Prefix[] = "__";

// Record files inside and outside the library root.
// The video's path relative to the library root, "/" separators (on a task: the record's path when queued)
inline constexpr char RepositoryRelativeVideoPath[] = "__repositoryRelativeVideoPath";
// The absolute path the video had when the record first got one; kept once set
inline constexpr char RepositoryOriginalVideoPath[] = "__repositoryOriginalVideoPath";
// "repositoryAsset", "externalLink" or "missing": where the video file was found
inline constexpr char RepositoryMaterialMode[] = "__repositoryMaterialMode";
// Unix seconds of the last relink
inline constexpr char RepositoryLinkedAt[] = "__repositoryLinkedAt";
// "true" while no file is found for the record
inline constexpr char LocalVideoMissing[] = "__localVideoMissing";
// The cover's path relative to the library root, "/" separators
inline constexpr char RepositoryRelativeCoverPath[] = "__repositoryRelativeCoverPath";
// The first cover path known for the record
inline constexpr char RepositoryOriginalCoverPath[] = "__repositoryOriginalCoverPath";
// JSON array text of the attachment paths relative to the library root
inline constexpr char RepositoryRelativeAttachmentPaths[] = "__repositoryRelativeAttachmentPaths";
// The video's file size carried over from a v2.1 candidate file
inline constexpr char RepositoryVideoFileSize[] = "__repositoryVideoFileSize";
// The video's duration carried over from a v2.1 candidate file
inline constexpr char RepositoryVideoDuration[] = "__repositoryVideoDuration";

// Transcript storage.
// Layout of the record's texts: blank (oldest), "dualPlainTextV1" or "markdownTripleV2"
inline constexpr char TranscriptStorageSchema[] = "__transcriptStorageSchema";
// Origin of the speech transcript ("speech", "manual", "ocr", "creative", "srtSubtitle", …)
inline constexpr char TranscriptSource[] = "__transcriptSource";
// Path of the speech transcript sidecar (the video's stem with ".txt")
inline constexpr char TranscriptTextPath[] = "__transcriptTextPath";
// The speech transcript as sanitised rich HTML (older layouts)
inline constexpr char TranscriptRichHtml[] = "__transcriptRichHTML";
// The engine of a local recognition run ("sensevoice")
inline constexpr char TranscriptEngine[] = "__transcriptEngine";
// The record's OCR text
inline constexpr char OcrSubtitleText[] = "__ocrSubtitleText";
// Path of the OCR sidecar (the video's stem with ".ocr.txt")
inline constexpr char OcrSubtitleTextPath[] = "__ocrSubtitleTextPath";
// The OCR text as sanitised rich HTML (older layouts)
inline constexpr char OcrTranscriptRichHtml[] = "__ocrTranscriptRichHTML";
// Obsolete OCR subtitle path, removed wherever it is met
inline constexpr char OcrTranscriptSrtPath[] = "__ocrTranscriptSrtPath";
// Obsolete OCR path of an older layout, read and removed by the migration
inline constexpr char OcrSubtitlePath[] = "__ocrSubtitlePath";
// Obsolete OCR subtitle path of an older layout, read and removed by the migration
inline constexpr char OcrSubtitleSrtPath[] = "__ocrSubtitleSRTPath";
// Obsolete OCR path of an older layout, read and removed by the migration
inline constexpr char OcrTranscriptPath[] = "__ocrTranscriptPath";
// Obsolete OCR text path of an older layout, read and removed by the migration
inline constexpr char OcrTranscriptTextPath[] = "__ocrTranscriptTextPath";
// The subtitle band a v2.1 candidate file recorded for its OCR, JSON text
inline constexpr char OcrSubtitleRegion[] = "__ocrSubtitleRegion";
// Path of the SRT subtitle file beside the video
inline constexpr char SensevoiceSrtPath[] = "__sensevoiceSrtPath";
// Path of the document sidecar relative to the library root, "/" separators
inline constexpr char WorkingDocumentSidecarPath[] = "__workingDocumentSidecarPath";
// SHA-256 hex digest of the speech transcript last written or read
inline constexpr char WorkingSpeechSha256[] = "__workingSpeechSHA256";
// SHA-256 hex digest of the OCR text last written or read
inline constexpr char WorkingOcrSha256[] = "__workingOCRSHA256";
// SHA-256 hex digest of the document sidecar's content last written
inline constexpr char WorkingDocumentSha256[] = "__workingDocumentSHA256";

// A local recognition run (the numbers as decimal text).
// Seconds the recognition took, at least 0.001
inline constexpr char SensevoiceElapsedSeconds[] = "__sensevoice_elapsed_seconds";
// Seconds of audio recognised
inline constexpr char SensevoiceMediaDurationSeconds[] = "__sensevoice_media_duration_seconds";
// Audio seconds per elapsed second
inline constexpr char SensevoiceRealtimeMultiple[] = "__sensevoice_realtime_multiple";
// Peak memory of the run in bytes
inline constexpr char SensevoicePeakMemoryBytes[] = "__sensevoice_peak_memory_bytes";
// Where the model was loaded from
inline constexpr char SensevoiceModelSource[] = "__sensevoice_model_source";
// The model's name
inline constexpr char SensevoiceModelName[] = "__sensevoice_model_name";
// The model's variant
inline constexpr char SensevoiceModelVariant[] = "__sensevoice_model_variant";
// The recognised segments as one compact JSON array
inline constexpr char SensevoiceSegments[] = "__sensevoice_segments";

// Subtitle files carried over from a v2.1 candidate file.
// The subtitle file's path relative to the library root
inline constexpr char SrtSubtitleRelativePath[] = "__srtSubtitleRelativePath";
// The subtitle file's text encoding
inline constexpr char SrtSubtitleEncoding[] = "__srtSubtitleEncoding";
// The subtitle cues as JSON text
inline constexpr char SrtSubtitleCues[] = "__srtSubtitleCues";
// The subtitle style as JSON text
inline constexpr char SrtSubtitleStyle[] = "__srtSubtitleStyle";

// Creative documents and the AI assistant.
// The start every creative-document key shares
inline constexpr char CreativeTranscriptFamilyPrefix[] = "__creativeTranscript";
// Number of creative documents, 1 to 5; absent when there are none
inline constexpr char CreativeTranscriptCount[] = "__creativeTranscriptCount";
// Markdown text of document 1
inline constexpr char CreativeTranscriptMarkdown[] = "__creativeTranscriptMarkdown";
// Followed by n (2 to 5): Markdown text of document n
inline constexpr char CreativeTranscriptMarkdownPrefix[] = "__creativeTranscriptMarkdown.";
// Followed by n (1 to 5): the name of document n when it is not the default
inline constexpr char CreativeTranscriptNamePrefix[] = "__creativeTranscriptName.";
// Followed by n: the path of document n's file relative to the library root
inline constexpr char CreativeTranscriptRelativePathPrefix[] = "__creativeTranscriptRelativePath.";
// The document selected in the editor
inline constexpr char SelectedCreativeTranscriptIndex[] = "__selectedCreativeTranscriptIndex";
// Followed by n: the text document n had before its latest changing save
inline constexpr char TranscriptFormatBackupCreativePrefix[] = "__transcriptFormatBackup.creative.";
// Compact JSON array of document ids: the order of the assistant's comparison view
inline constexpr char AiTranscriptComparisonOrder[] = "__aiTranscriptComparisonOrder";
// Compact JSON array of the system documents hidden from the comparison view
inline constexpr char AiTranscriptHiddenSystemDocuments[] = "__aiTranscriptHiddenSystemDocuments";
// The document whose candidate was applied last
inline constexpr char AiTranscriptLastAppliedIndex[] = "__aiTranscriptLastAppliedIndex";
// SHA-256 hex digest of the text the last application wrote
inline constexpr char AiTranscriptAppliedSha256[] = "__aiTranscriptAppliedSHA256";
// The text an application replaced, for its undo
inline constexpr char AiTranscriptApplyBackup[] = "__aiTranscriptApplyBackup";
// Followed by n: the text an application to document n replaced, for its undo
inline constexpr char AiTranscriptApplyBackupPrefix[] = "__aiTranscriptApplyBackup.";

// Tasks.
// "download" (also when absent), "metadata", "transcription", "ocr" or "thumbnail"
inline constexpr char TaskKind[] = "__taskKind";
// Id of the record the task belongs to, lower-case hyphenated UUID text
inline constexpr char TaskVideoId[] = "__taskVideoId";
// "local" or "cloud"
inline constexpr char TaskTranscriptionMode[] = "__taskTranscriptionMode";
// The cloud speech provider chosen when the task was queued
inline constexpr char TaskCloudProvider[] = "__taskCloudProvider";
// "1": the task is hidden from the task center
inline constexpr char TaskCenterHidden[] = "__taskCenterHidden";
// "1": a batch activity summary, not a task that runs
inline constexpr char TaskActivity[] = "__taskActivity";
// Number of failed items of the activity's batch, decimal
inline constexpr char TaskActivityFailedCount[] = "__taskActivityFailedCount";
// "browserCapture": a download of a resource the in-app browser captured
inline constexpr char SourceMode[] = "__sourceMode";
// The captured resource's id in the browser's registry
inline constexpr char BrowserCaptureResourceId[] = "__browserCaptureResourceID";
// The captured resource's media type
inline constexpr char BrowserCaptureMediaType[] = "__browserCaptureMediaType";
// The title of the page the resource was captured on
inline constexpr char BrowserCapturePageTitle[] = "__browserCapturePageTitle";
// The address of that page
inline constexpr char BrowserCaptureSourcePage[] = "__browserCaptureSourcePage";
// The publish date the page showed
inline constexpr char BrowserCapturePublishDate[] = "__browserCapturePublishDate";
// The content type the page showed, trimmed, at most 120 characters
inline constexpr char BrowserCaptureContentType[] = "__browserCaptureContentType";
// Id of the batch of metadata tasks queued together, UUID text
inline constexpr char MetadataBatchId[] = "__metadataBatchId";
// Why a metadata task was queued: "manual" or "download"
inline constexpr char MetadataTrigger[] = "__metadataTrigger";
// Number of tasks in the metadata batch, decimal
inline constexpr char MetadataBatchTotal[] = "__metadataBatchTotal";
// "1" on a download task once a metadata task was queued for it automatically
inline constexpr char MetadataAutoQueued[] = "__metadataAutoQueued";
// Id of a batch of OCR tasks, UUID text
inline constexpr char OcrBatchId[] = "__ocrBatchId";
// Number of the OCR batch's records that could not be queued, decimal
inline constexpr char OcrBatchQueueFailed[] = "__ocrBatchQueueFailed";
// Number of the OCR batch's records skipped as having nothing to do, decimal
inline constexpr char OcrBatchNotExecuted[] = "__ocrBatchNotExecuted";
// "1" when the OCR request asked to replace an existing result, else empty
inline constexpr char ForceOverwrite[] = "__forceOverwrite";

// Trash.
// On a trash entry: the JSON text of the record as it was deleted
inline constexpr char DeletedVideoItem[] = "__deletedVideoItem";

// A v2.1 candidate file read read only.
// In the package's extra fields: true, the library comes from a v2.1 candidate file and is never written back
inline constexpr char V21CandidateReadOnly[] = "__v21CandidateReadOnly";
// In the package's extra fields: the candidate file's write policy
inline constexpr char V21CandidateWritePolicy[] = "__v21CandidateWritePolicy";
// The transcript schema the candidate file gave the record
inline constexpr char V21CandidateTranscriptSchema[] = "__v21CandidateTranscriptSchema";
// In a task's unknown keys: the candidate task's runtime facts (progress, bytes, speed, message)
inline constexpr char V21CandidateRuntime[] = "__v21CandidateRuntime";
// In the package's extra fields: the candidate file's original document tree
inline constexpr char V21CandidateOriginalDocument[] = "__v21CandidateOriginalDocument";
// In the library's unknown keys: the candidate library's folders
inline constexpr char V21CandidateLibraryFolders[] = "__v21CandidateLibraryFolders";
// In the library's unknown keys: the candidate library's extensions
inline constexpr char V21CandidateLibraryExtensions[] = "__v21CandidateLibraryExtensions";
// In the settings' unknown keys: the candidate library's custom field definitions
inline constexpr char V21CandidateCustomFieldDefinitions[] = "__v21CandidateCustomFieldDefinitions";
// In a task's unknown keys: the candidate task's extensions
inline constexpr char V21CandidateTaskExtensions[] = "__v21CandidateTaskExtensions";
// In a task's unknown keys: the candidate task's attachments
inline constexpr char V21CandidateAttachments[] = "__v21CandidateAttachments";
// The media's width in pixels
inline constexpr char V21MediaWidth[] = "__v21MediaWidth";
// The media's height in pixels
inline constexpr char V21MediaHeight[] = "__v21MediaHeight";
// The media's SHA-256 hex digest
inline constexpr char V21MediaSha256[] = "__v21MediaSHA256";
// The candidate file's hint whether the media is available
inline constexpr char V21MediaAvailabilityHint[] = "__v21MediaAvailabilityHint";

} // namespace repository::relink::hidden_keys

// One short name in every module of the back end.
namespace hidden_keys = repository::relink::hidden_keys;
