// The preview pane of the selected record: its documents (read-only text here), attachments, an inline
// player, first-frame and cover boxes, the detail strip and the copy actions.

import { forwardRef, useEffect, useImperativeHandle, useMemo, useRef, useState } from "react";
import { fileUrl } from "../../bridge/fileUrl";
import { copyText } from "../../components/clipboard";
import { columnExists, columnTitle } from "./columns";
import {
  chooseDocumentArgs,
  chosenDocumentId,
  creativeDocuments,
  CreativeDefaultNames,
  LimitedCache,
  saveTextArgs,
  MaxCreativeDocuments,
  mediaCacheKey,
  previewDocuments,
  srtToMarkdown,
  type PreviewDocument,
} from "./preview";
import { AttachmentMenu, AttachmentView, attachmentsOf, useAttachmentActions, type LoadedMedia } from "./previewAttachments";
import { DocumentBar, useCreativeDocuments } from "./previewDocuments";
import { ImageBox } from "./previewMedia";
import { cellText, coverPathOf, customValue, displayTitle, firstFramePathOf, hasLocalVideo, isVideoMissing, textOf } from "./recordFields";
import type { AppSettings, VideoItem } from "./recordTypes";
import type { RecordsViewProps } from "./viewTypes";
import { CompletedColumnKeys } from "../../state/settingsNormalizer";
import { useOptionalBridge } from "../../bridge/context";
import { MediaPlayer, type MediaPlayerHandle } from "../subtitles/MediaPlayer";
import { MarkdownEditor } from "../subtitles/MarkdownEditor";
import { SrtTimelineEditor } from "../subtitles/SrtTimelineEditor";
import { emptyDocument } from "../subtitles/srtModel";
import { errorText, SaveFailedPrefix, snapshotOf, SrtSavedEvent, type SrtSavedPayload } from "../subtitles/subtitleSession";
import { useStoredSubtitleStyle, useSubtitleSession } from "../subtitles/useSubtitleSession";
import { AiAssistantDialog } from "../ai/AiAssistantDialog";
import type { AiAssistantHost } from "../ai/AiAssistantPane";
import { AiUsageChangedEvent } from "../ai/aiSettingsLogic";
import { assistantInvoke } from "../ai/aiOffline";
import { creativeDrafts } from "../ai/aiWorkspace";
import type { RepositoryAttachment } from "../../bridge/generated/commands";
import { openPreferences } from "../preferences/openPreferences";

const LoadDelayMs = 120;
const SwitchSaveFailedPrefix = "切换视频前保存 SRT 字幕失败，未保存草稿已保留：";
// What the back end did with a request to play in the player window.
const PlayerOutcomeTexts: Record<string, string> = { toggled: "已切换播放状态", switched: "已切到独立播放器", opened: "已打开独立播放器" };

export interface PreviewPaneHandle {
  play: () => void;
}

type PaneProps = Pick<
  RecordsViewProps,
  "readOnly" | "libraryRoot" | "invoke" | "runAction" | "applyState" | "showStatus" | "pickFiles" | "onWorkspaceRequest" | "mediaRevision"
> & {
  settings: AppSettings;
  busy: boolean;
  record: VideoItem | null;
  onOpenFieldSettings: () => void;
  onRelink: (record: VideoItem) => void;
  // Selects a record again: the one left while its subtitle draft could not be saved.
  onReselect: (id: string) => void;
};

export const PreviewPane = forwardRef<PreviewPaneHandle, PaneProps>(function PreviewPane(props, ref) {
  const { record, settings, readOnly, invoke, runAction, showStatus } = props;
  // With independent playback the separate player window plays, and the pane shows no player.
  const independent = settings.independentWindowVideoPlayback === true;
  const cache = useRef(new LimitedCache<LoadedMedia>(64));
  const resolvedPaths = useRef(new Map<string, string>());
  const firstFrameTried = useRef(new Set<string>());
  const [media, setMedia] = useState<{ key: string; id: string; value: LoadedMedia } | null>(null);
  const [chosenOverride, setChosenOverride] = useState<{ id: string; doc: string } | null>(null);
  const [attachmentView, setAttachmentView] = useState<RepositoryAttachment | null>(null);
  const [showDetails, setShowDetails] = useState(false);
  const [playPath, setPlayPath] = useState<string | null>(null);
  const [aiOpen, setAiOpen] = useState(false);
  const videoRef = useRef<HTMLVideoElement>(null);
  const pendingPlay = useRef(false);
  // The record as last received, for saves that finish after the user moved on.
  const latestRecord = useRef(record);
  latestRecord.current = record;

  const key = record ? mediaCacheKey(record, props.mediaRevision ?? 0) : "";
  // A refresh of the same record that changes a key the load depends on keeps the last text shown until
  // the new one lands: a subtitle that vanished for that moment would drop out of the document tabs and
  // of the AI pane's chosen sources.
  const loaded = media && (media.key === key || media.id === record?.id) ? media.value : null;

  // The record's subtitle as an editable document, shared by the player's overlay and the timeline.
  const bridge = useOptionalBridge();
  const playerRef = useRef<MediaPlayerHandle>(null);
  const [playback, setPlayback] = useState(0);
  const [subtitlesShown, setSubtitlesShown] = useState(true);
  const [subtitleStyle, setSubtitleStyle] = useStoredSubtitleStyle();
  const adoptedText = useRef("");
  const adoptSaved = (payload: SrtSavedPayload) => {
    adoptedText.current = payload.srtText;
    const cached = record && record.id === payload.videoId ? cache.current.get(key) : undefined;
    if (cached) cache.current.set(key, { ...cached, srtText: payload.srtText, srtMarkdown: srtToMarkdown(payload.srtText) });
    setMedia((old) => (old && record && (old.key === key || old.id === record.id) && record.id === payload.videoId ? { key: old.key, id: old.id, value: { ...old.value, srtText: payload.srtText, srtMarkdown: srtToMarkdown(payload.srtText) } } : old));
  };
  const { session, state: subtitle } = useSubtitleSession({
    load: async () => ({ srtText: loaded?.srtText ?? "", path: "" }),
    save: async (videoId, srtText) => {
      try {
        return snapshotOf(await invoke("save_srt_subtitle", { videoId, srtText }));
      } catch (error) {
        // The session keeps the draft and saves it again with the next flush or edit.
        showStatus(`${SaveFailedPrefix}${errorText(error)}`);
        throw error;
      }
    },
    announce: (payload) => {
      adoptSaved(payload);
      showStatus("SRT 字幕已保存");
      bridge?.emit(SrtSavedEvent, payload).catch(() => undefined);
    },
    onMessage: (text) => {
      if (text !== "") showStatus(text);
    },
  });
  // Until the previous video's draft is saved the session stays on it; this record then shows no cues
  // rather than another video's.
  const subtitleDoc = record && subtitle.doc.session.videoId === record.id ? subtitle.doc : emptyDocument({ videoId: record?.id ?? "", revision: -1 });
  // Leaving a record saves its pending subtitle edits first; when that fails the draft stays with the
  // session and the record is selected again, so the next edit still builds on it.
  const [leaving, setLeaving] = useState(false);
  const onReselect = useRef(props.onReselect);
  onReselect.current = props.onReselect;
  useEffect(() => {
    const previous = session.videoId;
    if (!record || previous === "" || previous === record.id) return;
    let current = true;
    setLeaving(true);
    void session.flush(SwitchSaveFailedPrefix).then((saved) => {
      if (!current) return;
      setLeaving(false);
      if (!saved) onReselect.current(previous);
    });
    return () => {
      current = false;
      setLeaving(false);
    };
  }, [record?.id]);
  useEffect(() => {
    if (!record || !loaded || leaving) return;
    session.readOnly = readOnly;
    if (session.videoId !== record.id) {
      adoptedText.current = loaded.srtText;
      void session.switchTo(record.id, readOnly);
    } else if (loaded.srtText !== adoptedText.current && !session.hasPendingSave() && session.current.saveState !== "saving") {
      // Changed on disk by someone else (a recognition, the player window): take it without a blank moment.
      adoptedText.current = loaded.srtText;
      session.receiveSaved({ videoId: record.id, path: "", srtText: loaded.srtText });
    }
  }, [record?.id, loaded, readOnly, leaving]);
  useEffect(() => {
    if (!bridge) return;
    return bridge.listen(SrtSavedEvent, (payload) => {
      const saved = snapshotOf(payload);
      const videoId = typeof (payload as Record<string, unknown> | null)?.videoId === "string" ? ((payload as Record<string, unknown>).videoId as string) : "";
      adoptSaved({ videoId, ...saved });
      session.receiveSaved({ videoId, ...saved });
    });
  }, [bridge, session, key]);

  // Subtitle and attachments load together shortly after the choice settles, so that running through
  // the list loads only the record the user stops on.
  useEffect(() => {
    setAttachmentView(null);
    if (!record) return;
    const known = cache.current.get(key);
    if (known) {
      setMedia({ key, id: record.id, value: known });
      return;
    }
    let current = true;
    const timer = setTimeout(() => {
      // Each part stands alone: a record whose video is gone has no subtitle to read, yet its attachments show.
      void Promise.allSettled([invoke("load_srt_subtitle", { videoId: record.id }), invoke("list_video_attachments", { videoId: record.id })]).then(
        ([subtitle, attachments]) => {
          const answer = subtitle.status === "fulfilled" ? subtitle.value : null;
          const srt = answer && typeof answer === "object" ? textOf((answer as Record<string, unknown>).srtText) : "";
          const value = { srtText: srt, srtMarkdown: srtToMarkdown(srt), attachments: attachmentsOf(attachments.status === "fulfilled" ? attachments.value : null) };
          const failed = [subtitle, attachments].find((part): part is PromiseRejectedResult => part.status === "rejected");
          // A part that failed is read again the next time the record is shown.
          if (!failed) cache.current.set(key, value);
          if (!current) return;
          setMedia({ key, id: record.id, value });
          if (failed) showStatus(`字幕或附件读取失败：${String(failed.reason)}`);
        },
      );
    }, LoadDelayMs);
    return () => {
      current = false;
      clearTimeout(timer);
    };
    // The record object changes with every state; the key names what the load depends on.
  }, [key]);

  // A record with a video but no first frame gets one made, once per record while the window is open.
  useEffect(() => {
    if (!record || readOnly || settings.completedListHideVideoFirstFrame === true) return;
    if (!hasLocalVideo(record) || firstFramePathOf(record) !== "" || firstFrameTried.current.has(record.id)) return;
    firstFrameTried.current.add(record.id);
    runAction("批量重新生成首帧", () => invoke("regenerate_video_first_frames", { ids: [record.id] })).catch(() => undefined);
  }, [record, readOnly, settings.completedListHideVideoFirstFrame, runAction, invoke]);

  useEffect(() => {
    setPlayPath(null);
    pendingPlay.current = false;
  }, [record?.id]);

  const documents = useMemo(() => (record ? previewDocuments(record, loaded?.srtMarkdown ?? "") : []), [record, loaded]);
  const storedChoice = record ? chosenDocumentId(record, documents) : null;
  const chosenId =
    chosenOverride && record && chosenOverride.id === record.id && documents.some((d) => d.id === chosenOverride.doc)
      ? chosenOverride.doc
      : storedChoice;
  const chosen = documents.find((doc) => doc.id === chosenId) ?? null;
  const creative = record ? creativeDocuments(record) : [];

  const playablePath = (): string => {
    if (!record) return "";
    if (!isVideoMissing(record) && textOf(record.downloadedVideoPath).trim() !== "") return textOf(record.downloadedVideoPath);
    return resolvedPaths.current.get(record.id) ?? "";
  };

  const play = async () => {
    if (!record) return;
    let path = playablePath();
    if (path === "") {
      try {
        const answer = await invoke("resolve_video_path", { id: record.id });
        path = typeof answer === "string" ? answer.trim() : "";
        if (path !== "") resolvedPaths.current.set(record.id, path);
      } catch {
        path = "";
      }
    }
    if (path === "") {
      showStatus("当前视频没有可播放的本地文件");
      return;
    }
    if (independent) {
      await openPlayerWindow(path, true);
      return;
    }
    const video = videoRef.current;
    if (!video || playPath !== path) {
      if (!video) showStatus("当前使用内嵌预览播放");
      pendingPlay.current = true;
      setPlayPath(path);
      return;
    }
    if (video.paused) void video.play().catch(() => undefined);
    else video.pause();
  };

  useImperativeHandle(ref, () => ({ play: () => void play() }));

  // `toggle`: playing the record the window already shows plays or pauses it there.
  const openPlayerWindow = async (path = textOf(record?.downloadedVideoPath).trim(), toggle = false) => {
    if (!record || !bridge) return;
    if (path === "") {
      showStatus("当前视频没有可播放的本地文件");
      return;
    }
    const title = [record.fileName, record.title, record.originalTitle].map((t) => textOf(t).trim()).find((t) => t !== "") ?? "视频预览";
    playerRef.current?.pause();
    try {
      const outcome = await bridge.emit("movuna-player-open", { path, title, videoId: record.id, readOnly, toggle });
      const said = PlayerOutcomeTexts[String(outcome)];
      if (said) showStatus(said);
    } catch (error) {
      showStatus(String(error));
    }
  };

  useEffect(() => {
    if (pendingPlay.current && videoRef.current) {
      pendingPlay.current = false;
      void videoRef.current.play()?.catch(() => undefined);
    }
  }, [playPath]);

  const creativeActions = useCreativeDocuments({ record, latestRecord, creative, invoke, runAction, showStatus, applyState: props.applyState });
  const { drafts, save: saveCreative, rename: renameCreative, remove: deleteCreative } = creativeActions;

  const choose = (doc: PreviewDocument) => {
    if (!record) return;
    if (readOnly) {
      setChosenOverride({ id: record.id, doc: doc.id });
      showStatus(`只读查看：已临时切换到${doc.title}，不会写回资料库`);
      return;
    }
    const previous = chosenOverride;
    setChosenOverride({ id: record.id, doc: doc.id });
    invoke("update_video_item", chooseDocumentArgs(record.id, doc.id))
      .then((state) => props.applyState(state))
      .catch((error: unknown) => {
        setChosenOverride(previous);
        showStatus(String(error));
      });
  };

  // What the assistant pane needs of this view: the record's texts as stored and the saves.
  const aiHost = (shown: VideoItem): AiAssistantHost => {
    const call = assistantInvoke(invoke as unknown as AiAssistantHost["invoke"]);
    const refresh = async () => props.applyState(await invoke("load_app_state", {}));
    const saveDocuments = async (documents: Array<{ index: number; name: string; markdown: string }>, selectedIndex: number) => {
      props.applyState(await invoke("save_transcript_workspace", { request: { videoId: shown.id, documents, selectedIndex, deletedIndex: null } }));
    };
    return {
      record: shown,
      srtText: loaded?.srtText ?? "",
      readOnly,
      invoke: call,
      saveDocuments,
      acceptPersisted: refresh,
      showMessage: showStatus,
      openSettings: () => {
        if (bridge) void openPreferences(bridge, "aiAssistant", showStatus);
      },
      createDocument: async () => {
        const list = creativeDrafts(shown);
        if (list.length >= MaxCreativeDocuments) return null;
        const next = list.length + 1;
        try {
          await saveDocuments([...list, { index: next, name: CreativeDefaultNames[next - 1], markdown: "" }], next);
        } catch (error) {
          showStatus(String(error));
          return null;
        }
        showStatus(`已新建${CreativeDefaultNames[next - 1]}`);
        return next;
      },
      renameDocument: renameCreative,
      deleteDocument: deleteCreative,
      startRecognition: (kind) => {
        const [label, call] =
          kind === "speech"
            ? ["语音识别逐字稿（音频）", () => invoke("transcribe_video", { id: shown.id })]
            : ["OCR识别逐字稿（画面）", () => invoke("recognize_ocr_text", { id: shown.id })];
        runAction(label, call).catch(() => undefined);
      },
      saveLayoutKeys: async ({ patch, remove }) => {
        props.applyState(await invoke("update_video_item", { id: shown.id, customFieldPatch: patch, customFieldRemoveKeys: remove }));
      },
      announceUsage: () => void bridge?.emit(AiUsageChangedEvent, null).catch(() => undefined),
    };
  };

  const shownText = attachmentView ? "" : chosen?.text ?? "";

  const copyShown = async () => {
    const text = shownText.trim() === "" ? "该视频还未生成文稿。" : shownText;
    showStatus((await copyText(text)) ? "已复制当前预览文稿" : "复制失败，请手动选择文稿复制");
  };

  const copyToFirst = async () => {
    if (!record) return;
    if (shownText.trim() === "") {
      showStatus("当前预览文稿没有可复制的内容");
      return;
    }
    const list = drafts();
    const first = list[0];
    if (first && first.markdown.trim() !== "" && first.markdown !== shownText) {
      if (!window.confirm("文稿一已有内容，是否用当前预览文稿覆盖？")) {
        showStatus("已取消覆盖文稿一");
        return;
      }
    }
    const next = list.length === 0 ? [{ index: 1, name: CreativeDefaultNames[0], markdown: shownText }] : list.map((d, i) => (i === 0 ? { ...d, markdown: shownText } : d));
    if (await saveCreative(next, 1, null)) showStatus("已复制当前预览文稿到文稿一");
  };

  const attachmentActions = useAttachmentActions({
    record,
    mediaKey: key,
    loaded,
    cache,
    setMedia,
    setView: setAttachmentView,
    libraryRoot: props.libraryRoot,
    invoke,
    runAction,
    showStatus,
    pickFiles: props.pickFiles,
  });

  const openImage = (title: string, path: string) => {
    invoke("open_external_link", { target: path })
      .then(() => showStatus(`已打开${title}`))
      .catch(() => showStatus(`打开${title}失败`));
  };

  const title = attachmentView
    ? `附件预览：${attachmentView.displayName || "选择附件"}`
    : `文稿预览：${record ? displayTitle(record) : "未选择视频"}`;
  const attachments = loaded?.attachments ?? [];
  const hideFrames = settings.completedListHideVideoFirstFrame === true;
  const hideCovers = settings.completedListHidePostCover === true;
  const showImages = settings.showLargeCoverPreview !== false;
  const videoPath = record ? playPath ?? playablePath() : "";
  const videoSrc = videoPath === "" ? "" : fileUrl(videoPath);
  const detailColumns = CompletedColumnKeys.filter(
    (key) => key !== "operations" && (!key.startsWith("custom") || columnExists(settings, key) || (record && customValue(record, key).trim() !== "")),
  );

  return (
    <section className="records-pane" data-testid="preview-pane">
      <header className="records-pane__head">
        <h2 className="records-pane__title">{title}</h2>
        <div className="records-pane__tools">
          <AttachmentMenu
            attachments={attachments}
            actions={attachmentActions}
            disabled={!record}
            addDisabled={readOnly || props.busy}
            folderDisabled={props.libraryRoot === ""}
          />
          <button type="button" className="records-button" disabled={!record || !bridge} onClick={() => void openPlayerWindow()}>
            独立窗口播放
          </button>
          <button type="button" className="records-button" onClick={props.onOpenFieldSettings}>
            字段排序
          </button>
          <button type="button" className="records-button" aria-pressed={showDetails} onClick={() => setShowDetails(!showDetails)}>
            视频详细信息
          </button>
        </div>
      </header>

      {record && isVideoMissing(record) && (
        <div className="records-banner records-banner--warn" role="alert">
          本地视频不存在或尚未关联，仍可查看文案、封面、文稿和元数据。
          <button type="button" className="records-button" disabled={readOnly} onClick={() => props.onRelink(record)}>
            重新定位视频
          </button>
        </div>
      )}

      {showDetails && record && (
        <dl className="records-details" data-testid="detail-strip">
          {detailColumns.map((key) => (
            <div key={key} className="records-details__item">
              <dt>{columnTitle(settings, key)}</dt>
              <dd>{cellText(record, key) || "-"}</dd>
            </div>
          ))}
        </dl>
      )}

      <div className="records-pane__body">
        {record && (
        <div className="records-pane__media">
          {record && videoSrc !== "" && !independent && (
            <MediaPlayer
              ref={playerRef}
              videoRef={videoRef}
              src={videoSrc}
              title={displayTitle(record)}
              doc={subtitleDoc}
              style={subtitleStyle}
              subtitlesShown={subtitlesShown && subtitleDoc.cues.length > 0}
              readOnly={readOnly}
              saveState={subtitle.saveState}
              onStyleChange={setSubtitleStyle}
              onSubtitlesShownChange={setSubtitlesShown}
              onChange={(doc) => session.change(doc)}
              onCommit={() => void session.commit()}
              onCancelEdit={(doc) => session.cancelEdit(doc)}
              onPlayback={(snapshot) => setPlayback(snapshot.currentTime)}
              onMessage={(text) => text !== "" && showStatus(text)}
            />
          )}
          {record && showImages && (
            <div className="records-imageboxes">
              {!hideFrames && (
                <ImageBox
                  title="视频首帧"
                  path={firstFramePathOf(record)}
                  action={hasLocalVideo(record) ? "play" : firstFramePathOf(record) ? "open" : null}
                  onAction={() => (hasLocalVideo(record) ? void play() : openImage("视频首帧", firstFramePathOf(record)))}
                />
              )}
              {!hideCovers && (
                <ImageBox title="封面图" path={coverPathOf(record)} action={coverPathOf(record) ? "open" : null} onAction={() => openImage("封面图", coverPathOf(record))} />
              )}
            </div>
          )}
        </div>
        )}

        <div className="records-pane__docs">
          <DocumentBar
            documents={documents}
            chosenId={chosenId}
            attachmentShown={attachmentView !== null}
            creativeCount={creative.length}
            readOnly={readOnly}
            addDisabled={!record || readOnly || props.busy}
            creativeActions={creativeActions}
            onChoose={(doc) => {
              setAttachmentView(null);
              if (doc.id !== chosenId) choose(doc);
            }}
          />

          <div className="records-docview" data-testid="document-view">
            {attachmentView ? (
              <AttachmentView attachment={attachmentView} actions={attachmentActions} readOnly={readOnly} onBack={() => setAttachmentView(null)} />
            ) : chosen && chosen.id === "srtSubtitle" ? (
              <SrtTimelineEditor
                doc={subtitleDoc}
                currentTime={playback}
                readOnly={readOnly}
                saveState={subtitle.saveState}
                error={subtitle.error}
                onSeek={(time) => {
                  if (videoSrc === "") return;
                  playerRef.current?.seek(time);
                  setPlayback(time);
                  if (settings.independentWindowVideoPlayback === true && record) bridge?.emit("movuna-player-seek", { videoId: record.id, time }).catch(() => undefined);
                }}
                onChange={(doc) => session.change(doc)}
                onCommit={() => void session.commit()}
              />
            ) : chosen && (chosen.id === "speech" || chosen.id === "ocrSubtitle") && record ? (
              <MarkdownEditor
                key={`${record.id}:${chosen.id}`}
                videoId={record.id}
                title={chosen.id === "speech" ? "语音文稿" : "画面字幕"}
                text={chosen.text}
                readOnly={readOnly}
                onCommit={(text, base) =>
                  runAction("保存 Markdown 文稿", () => invoke("update_video_item", saveTextArgs(record.id, chosen.id === "speech" ? "speech" : "ocrSubtitle", text, base)))
                }
                onCopy={(text) => void copyText(text).then((ok) => showStatus(ok ? "已复制当前预览文稿" : "复制失败，请手动选择文稿复制"))}
                onMessage={showStatus}
              />
            ) : chosen && chosen.id.startsWith("creative.") && record ? (
              <MarkdownEditor
                key={`${record.id}:${chosen.id}`}
                videoId={record.id}
                title={chosen.title}
                text={chosen.text}
                readOnly={readOnly}
                onCommit={(text, base) => creativeActions.saveText(record.id, Number(chosen.id.slice(9)), text, base)}
                onCopy={(text) => void copyText(text).then((ok) => showStatus(ok ? "已复制当前预览文稿" : "复制失败，请手动选择文稿复制"))}
                onMessage={showStatus}
              />
            ) : chosen ? (
              <div className="records-doctext" data-kind={chosen.id}>
                <div className="records-doctext__label">{chosen.id === "ocrSubtitle" ? "画面字幕" : chosen.id === "speech" ? "语音文稿" : chosen.title}</div>
                <pre className="records-doctext__body">{chosen.text}</pre>
              </div>
            ) : record ? (
              <div className="records-empty">
                <div>当前视频暂无文稿</div>
                <div className="records-muted">可以识别语音、识别画面字幕，或新建一份创作文稿。</div>
              </div>
            ) : null}
          </div>

          <footer className="records-pane__foot">
            <button type="button" className="records-button" disabled={!record} onClick={() => void copyShown()}>
              复制当前预览文稿
            </button>
            <button type="button" className="records-button" disabled={!record || readOnly || props.busy} onClick={() => void copyToFirst()}>
              复制到文稿一
            </button>
            <button type="button" className="records-button" disabled={!record} onClick={() => setAiOpen(true)}>
              AI 智能排版
            </button>
          </footer>
        </div>
      </div>
      {aiOpen && record && <AiAssistantDialog host={aiHost(record)} onClose={() => setAiOpen(false)} />}
    </section>
  );
});
