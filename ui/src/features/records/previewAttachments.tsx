// The attachments of the record in the preview pane: the menu that lists and adds them, the view of
// one attachment, and the calls behind both. The list is part of the pane's loaded media, so a change
// here updates that record's cached entry as well as what is shown.

import * as DropdownMenu from "@radix-ui/react-dropdown-menu";
import type { MutableRefObject } from "react";
import type { RepositoryAttachment } from "../../bridge/generated/commands";
import type { LimitedCache } from "./preview";
import { textOf } from "./recordFields";
import type { VideoItem } from "./recordTypes";
import type { RecordsViewProps } from "./viewTypes";

export interface LoadedMedia {
  srtText: string;
  srtMarkdown: string;
  attachments: RepositoryAttachment[];
}

// An answer read defensively: a malformed entry drops out rather than showing as a blank row.
export function attachmentsOf(answer: unknown): RepositoryAttachment[] {
  if (!Array.isArray(answer)) return [];
  return answer
    .filter((item): item is Record<string, unknown> => typeof item === "object" && item !== null)
    .map((item) => ({
      relativePath: textOf(item.relativePath),
      absolutePath: textOf(item.absolutePath),
      displayName: textOf(item.displayName),
      fileSizeBytes: typeof item.fileSizeBytes === "number" ? item.fileSizeBytes : 0,
      missing: item.missing === true,
    }));
}

interface AttachmentHost extends Pick<RecordsViewProps, "libraryRoot" | "invoke" | "runAction" | "showStatus" | "pickFiles"> {
  record: VideoItem | null;
  mediaKey: string;
  loaded: LoadedMedia | null;
  cache: MutableRefObject<LimitedCache<LoadedMedia>>;
  setMedia: (media: { key: string; id: string; value: LoadedMedia }) => void;
  setView: (attachment: RepositoryAttachment | null) => void;
}

export function useAttachmentActions(host: AttachmentHost) {
  const { record, mediaKey: key, loaded, cache, invoke, showStatus } = host;

  const keep = (recordId: string, attachments: RepositoryAttachment[]) => {
    const value = { srtText: loaded?.srtText ?? "", srtMarkdown: loaded?.srtMarkdown ?? "", attachments };
    cache.current.set(key, value);
    host.setMedia({ key, id: recordId, value });
  };

  const add = async () => {
    if (!record) return;
    const paths = await host.pickFiles({ kind: "files", title: "选择要关联的附件" });
    if (!paths || paths.length === 0) {
      showStatus("已取消添加附件");
      return;
    }
    try {
      const answer = (await host.runAction("添加附件", () => invoke("import_video_attachments", { videoId: record.id, paths }))) as Record<string, unknown> | null;
      const associated = Number(answer?.associated ?? answer?.associatedCount ?? paths.length);
      const copied = Number(answer?.copied ?? answer?.copiedCount ?? 0);
      keep(record.id, attachmentsOf(answer?.attachments));
      showStatus(`已关联 ${associated} 个附件，其中复制 ${copied} 个`);
    } catch {
      // the runner showed the failure
    }
  };

  const openFolder = () => {
    const root = host.libraryRoot.replace(/[\\/]+$/, "");
    invoke("open_path_in_explorer", { path: `${root}/附件`, selectFile: false }).catch((error: unknown) => showStatus(String(error)));
  };

  const preview = (attachment: RepositoryAttachment) => {
    if (!record) {
      showStatus("请先选择视频");
      return;
    }
    if (!(loaded?.attachments ?? []).some((a) => a.relativePath === attachment.relativePath)) {
      showStatus("附件未与当前视频关联");
      return;
    }
    host.setView(attachment);
    invoke("prepare_video_attachment_preview", { videoId: record.id, relativePath: attachment.relativePath }).catch((error: unknown) =>
      showStatus(String(error)),
    );
  };

  const remove = (attachment: RepositoryAttachment) => {
    if (!record) return;
    invoke("remove_video_attachment", { videoId: record.id, relativePath: attachment.relativePath })
      .then((answer) => {
        keep(record.id, attachmentsOf(answer));
        host.setView(null);
        showStatus("已取消附件关联，原文件保持不变");
      })
      .catch((error: unknown) => showStatus(String(error)));
  };

  const open = (attachment: RepositoryAttachment, reveal: boolean) => {
    if (!record) return;
    if (reveal && attachment.missing) {
      const folder = attachment.absolutePath.replace(/[\\/][^\\/]*$/, "");
      invoke("open_path_in_explorer", { path: folder, selectFile: false }).catch((error: unknown) => showStatus(String(error)));
      return;
    }
    invoke("open_video_attachment", { videoId: record.id, relativePath: attachment.relativePath, reveal }).catch((error: unknown) =>
      showStatus(String(error)),
    );
  };

  return { add, openFolder, preview, remove, open };
}

export type AttachmentActions = ReturnType<typeof useAttachmentActions>;

export function AttachmentMenu({
  attachments,
  actions,
  disabled,
  addDisabled,
  folderDisabled,
}: {
  attachments: RepositoryAttachment[];
  actions: AttachmentActions;
  disabled: boolean;
  addDisabled: boolean;
  folderDisabled: boolean;
}) {
  return (
    <DropdownMenu.Root>
      <DropdownMenu.Trigger asChild>
        <button type="button" className="records-button" disabled={disabled}>
          关联附件 {attachments.length}
        </button>
      </DropdownMenu.Trigger>
      <DropdownMenu.Portal>
        <DropdownMenu.Content className="records-menu" align="end">
          {attachments.length === 0 ? (
            <DropdownMenu.Item className="records-menu__item" disabled>
              当前视频暂无附件
            </DropdownMenu.Item>
          ) : (
            attachments.map((a) => (
              <DropdownMenu.Item key={a.relativePath} className="records-menu__item" onSelect={() => actions.preview(a)}>
                预览：{a.displayName || a.relativePath}
              </DropdownMenu.Item>
            ))
          )}
          <DropdownMenu.Separator className="records-menu__sep" />
          <DropdownMenu.Item className="records-menu__item" disabled={addDisabled} onSelect={() => void actions.add()}>
            添加附件...
          </DropdownMenu.Item>
          <DropdownMenu.Item className="records-menu__item" disabled={folderDisabled} onSelect={actions.openFolder}>
            打开附件文件夹
          </DropdownMenu.Item>
        </DropdownMenu.Content>
      </DropdownMenu.Portal>
    </DropdownMenu.Root>
  );
}

export function AttachmentView({
  attachment,
  actions,
  readOnly,
  onBack,
}: {
  attachment: RepositoryAttachment;
  actions: AttachmentActions;
  readOnly: boolean;
  onBack: () => void;
}) {
  return (
    <div className="records-attachment">
      <div>{attachment.displayName}</div>
      <div className="records-muted">{attachment.absolutePath}</div>
      <div className="records-popover__actions">
        <button type="button" className="records-button" onClick={() => actions.open(attachment, false)}>
          打开
        </button>
        <button type="button" className="records-button" onClick={() => actions.open(attachment, true)}>
          在文件夹中显示
        </button>
        <button type="button" className="records-button" disabled={readOnly} onClick={() => actions.remove(attachment)}>
          取消关联
        </button>
        <button type="button" className="records-button" onClick={onBack}>
          返回文稿
        </button>
      </div>
    </div>
  );
}
