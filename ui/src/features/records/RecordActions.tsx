// The record context menu, the batch bar of multi-select and the delete dialog: which entries exist,
// when they are enabled, and the command each one calls.

import * as ContextMenu from "@radix-ui/react-context-menu";
import * as Dialog from "@radix-ui/react-dialog";
import type { CommandArgs, CommandName } from "../../bridge/generated/commands";
import { copyText } from "./clipboard";
import { activeTranscriptText, coverPathOf, fileNameText, firstFramePathOf, hasLocalVideo, linkOf, threeDigitSequence } from "./recordFields";
import type { VideoItem } from "./recordTypes";
import type { RecordsViewProps } from "./viewTypes";

export interface ActionContext {
  props: RecordsViewProps;
  byId: (id: string) => VideoItem | undefined;
  play: (record: VideoItem) => void;
  relinkOne: (record: VideoItem) => void;
  askDelete: (ids: string[]) => void;
}

export interface MenuEntry {
  label: string;
  disabled?: boolean;
  run: () => void;
  separatorBefore?: boolean;
}

// The runner shows the outcome and any failure; the list only keeps going.
function run<C extends CommandName>(ctx: ActionContext, label: string, name: C, args: CommandArgs[C]) {
  ctx.props.runAction(label, () => ctx.props.invoke(name, args)).catch(() => undefined);
}

const ocrBusy = (record: VideoItem) => ["running", "processing", "queued", "recognizing"].includes(String(record.ocrStatus ?? ""));

export function recordMenuEntries(ctx: ActionContext, record: VideoItem, ids: string[]): MenuEntry[] {
  const { props } = ctx;
  // Entries that change data wait for a running action and are off in the read-only view.
  const readOnly = props.readOnly || props.busy === true;
  const many = ids.length > 1;
  const x = ids.length;
  const records = ids.map(ctx.byId).filter((r): r is VideoItem => r !== undefined);
  const withVideo = records.filter(hasLocalVideo).map((r) => r.id);
  const local = hasLocalVideo(record);
  const link = linkOf(record);
  const status = props.showStatus;
  return [
    {
      label: "打开资源管理器",
      disabled: !local,
      run: () => props.invoke("open_video_in_explorer", { id: record.id, selectFile: false }).catch(() => status("无法定位视频所在文件夹")),
    },
    { label: "播放视频", disabled: !local, run: () => ctx.play(record) },
    many
      ? {
          label: `批量语音识别逐字稿（音频，${x}项）`,
          disabled: readOnly || withVideo.length === 0,
          run: () => run(ctx, "批量语音识别逐字稿（音频）", "add_batch_transcription_tasks", { ids: withVideo }),
          separatorBefore: true,
        }
      : {
          label: "语音识别逐字稿（音频）",
          disabled: readOnly || !local,
          run: () => run(ctx, "语音识别逐字稿（音频）", "transcribe_video", { id: record.id }),
          separatorBefore: true,
        },
    many
      ? { label: `批量OCR识别逐字稿（画面，${x}项）`, disabled: readOnly, run: () => run(ctx, "批量OCR识别逐字稿（画面）", "add_batch_ocr_tasks", { ids, forceOverwrite: true }) }
      : { label: "OCR识别逐字稿（画面）", disabled: readOnly || !local, run: () => run(ctx, "OCR识别逐字稿（画面）", "recognize_ocr_text", { id: record.id }) },
    {
      label: many ? `批量识别封面图和用户数据（${x}项）` : "一键识别封面图和用户数据",
      disabled: readOnly,
      run: () => run(ctx, many ? "批量识别封面图和用户数据" : "一键识别封面图和用户数据", "refresh_video_metadata_batch", { ids }),
    },
    {
      label: many ? `批量识别封面图（${x}项）` : "一键识别封面图",
      disabled: readOnly,
      run: () => run(ctx, many ? "批量识别封面图" : "一键识别封面图", "identify_post_covers", { ids }),
    },
    many
      ? { label: `重新链接选中视频（${x}项）`, disabled: readOnly, run: () => props.onWorkspaceRequest({ kind: "relinkSelected", ids }) }
      : { label: "重新链接此视频", disabled: readOnly, run: () => ctx.relinkOne(record) },
    many
      ? { label: `批量从视频画面补全封面（${x}项）`, disabled: readOnly, run: () => run(ctx, "批量从视频画面补全封面", "regenerate_video_first_frames", { ids }) }
      : { label: "从视频画面选取视频首帧/封面图", disabled: readOnly || !local, run: () => props.onWorkspaceRequest({ kind: "framePicker", id: record.id }) },
    {
      label: "在默认浏览器打开下载链接",
      disabled: link === "",
      separatorBefore: true,
      run: () => props.invoke("open_external_link", { target: link }).catch((error: unknown) => status(`打开下载链接失败：${String(error)}`)),
    },
    {
      label: "复制下载链接",
      disabled: link === "",
      run: () => void copyText(link).then((ok) => status(ok ? "已复制下载链接" : "复制失败")),
    },
    {
      label: "复制视频首帧",
      disabled: firstFramePathOf(record) === "",
      run: () => run(ctx, "复制视频首帧", "copy_video_image_to_clipboard", { id: record.id, imageKind: "videoFirstFrame" }),
    },
    {
      label: "复制封面图",
      disabled: coverPathOf(record) === "",
      run: () => run(ctx, "复制封面图", "copy_video_image_to_clipboard", { id: record.id, imageKind: "postCover" }),
    },
    {
      label: "复制文稿",
      run: () => void copyText(activeTranscriptText(record)).then((ok) => status(ok ? "已复制文稿" : "复制失败")),
    },
    { label: many ? `批量删除（${x}项）` : "删除", disabled: readOnly, separatorBefore: true, run: () => ctx.askDelete(ids) },
  ];
}

export function RecordMenuItems({ entries }: { entries: MenuEntry[] }) {
  return (
    <>
      {entries.map((entry) => [
        entry.separatorBefore ? <ContextMenu.Separator key={`${entry.label}-sep`} className="records-menu__sep" /> : null,
        <ContextMenu.Item key={entry.label} className="records-menu__item" disabled={entry.disabled} onSelect={entry.run}>
          {entry.label}
        </ContextMenu.Item>,
      ])}
    </>
  );
}

export function BatchBar({
  ctx,
  ids,
  onSelectAll,
  onClear,
  onExit,
}: {
  ctx: ActionContext;
  ids: string[];
  onSelectAll: () => void;
  onClear: () => void;
  onExit: () => void;
}) {
  const { props } = ctx;
  const records = ids.map(ctx.byId).filter((r): r is VideoItem => r !== undefined);
  const withVideo = records.filter(hasLocalVideo);
  const notOcr = records.filter((r) => !ocrBusy(r)).map((r) => r.id);
  const changing = props.readOnly || props.busy === true || ids.length === 0;
  const openFolders = () => {
    if (withVideo.length === 0) {
      props.showStatus("当前选择没有可打开的本地文件夹");
      return;
    }
    for (const record of withVideo) props.invoke("open_video_in_explorer", { id: record.id, selectFile: true }).catch(() => undefined);
    props.showStatus(`已尝试打开 ${withVideo.length} 个所在文件夹`);
  };
  const button = (label: string, onClick: () => void, disabled = false) => (
    <button key={label} type="button" className="records-button" disabled={disabled} onClick={onClick}>
      {label}
    </button>
  );
  return (
    <div className="records-batchbar" role="toolbar" data-testid="batch-bar">
      <strong>已选 {ids.length} 项</strong>
      {button("全选", onSelectAll)}
      {button("取消全选", onClear)}
      {button("批量识别语音", () => run(ctx, "批量识别语音", "add_batch_transcription_tasks", { ids: withVideo.map((r) => r.id) }), changing || withVideo.length === 0)}
      {button("批量识别画面字幕", () => run(ctx, "批量识别画面字幕", "add_batch_ocr_tasks", { ids: notOcr, forceOverwrite: true }), changing || notOcr.length === 0)}
      {button("批量识别封面图和用户数据", () => run(ctx, "批量识别封面图和用户数据", "refresh_video_metadata_batch", { ids }), changing)}
      {button("批量识别封面图", () => run(ctx, "批量识别封面图", "identify_post_covers", { ids }), changing)}
      {button("批量重生首帧", () => run(ctx, "批量重生首帧", "regenerate_video_first_frames", { ids }), changing)}
      {button("批量首帧设为封面图", () => run(ctx, "批量首帧设为封面图", "set_video_first_frame_as_post_cover", { ids }), changing)}
      {button("导出 Markdown", () => props.onWorkspaceRequest({ kind: "exportMarkdown", ids }), ids.length === 0)}
      {button("导出选中为 Movuna 文件", () => props.onWorkspaceRequest({ kind: "exportMovuna", ids }), ids.length === 0)}
      {button("批量修改类型为", () => props.onWorkspaceRequest({ kind: "batchType", ids }), changing)}
      {button("批量备注为", () => props.onWorkspaceRequest({ kind: "batchRemark", ids }), changing)}
      {button("打开文件夹", openFolders)}
      {button("批量删除", () => ctx.askDelete(ids), props.readOnly || props.busy === true)}
      {button("退出多选（Esc）", onExit)}
    </div>
  );
}

export function DeleteDialog({
  ctx,
  ids,
  onClose,
}: {
  ctx: ActionContext;
  ids: string[];
  onClose: () => void;
}) {
  const records = ids.map(ctx.byId).filter((r): r is VideoItem => r !== undefined);
  const cancel = () => {
    ctx.props.showStatus(records.length > 1 ? "已取消批量删除" : `已取消删除：#${records[0] ? threeDigitSequence(records[0]) : ""}`);
    onClose();
  };
  const remove = (deleteLocalFiles: boolean) => {
    onClose();
    run(ctx, deleteLocalFiles ? "删除并移入回收站" : "移入回收站", "move_videos_to_trash", { ids: records.map((r) => r.id), deleteLocalFiles });
  };
  return (
    <Dialog.Root open onOpenChange={(open) => !open && cancel()}>
      <Dialog.Portal>
        <Dialog.Overlay className="records-overlay" />
        <Dialog.Content className="records-dialog" data-testid="delete-dialog">
          <Dialog.Title className="records-dialog__title">删除记录并移入回收站</Dialog.Title>
          <Dialog.Description asChild>
            <div>
              {records.length > 1 && <p>本次共选中 {records.length} 条。</p>}
              <ul className="records-dialog__list">
                {records.slice(0, 20).map((r) => (
                  <li key={r.id}>
                    #{threeDigitSequence(r)} {fileNameText(r)}
                  </li>
                ))}
                {records.length > 20 && <li>…</li>}
              </ul>
              <p className="records-muted">记录会移入回收站，可以在回收站恢复。选择“删除本地视频及关联文件”时，本地视频、文稿、首帧和封面图也会一起删除。</p>
            </div>
          </Dialog.Description>
          <div className="records-popover__actions">
            <button type="button" className="records-button records-button--danger" onClick={() => remove(true)}>
              删除本地视频及关联文件
            </button>
            <button type="button" className="records-button records-button--primary" onClick={() => remove(false)}>
              仅删除记录并加入回收站
            </button>
            <button type="button" className="records-button" onClick={cancel}>
              取消
            </button>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
