// The documents of the record in the preview pane: the tab bar over them and the creative documents'
// add, rename, delete and save, each written whole through save_transcript_workspace.

import * as ContextMenu from "@radix-ui/react-context-menu";
import type { MutableRefObject } from "react";
import { creativeDrafts } from "../ai/aiWorkspace";
import { CreativeDefaultNames, MaxCreativeDocuments, type PreviewDocument } from "./preview";
import type { VideoItem } from "./recordTypes";
import type { RecordsViewProps } from "./viewTypes";

export type CreativeDraft = { index: number; name: string; markdown: string };

interface CreativeHost extends Pick<RecordsViewProps, "invoke" | "runAction" | "showStatus" | "applyState"> {
  record: VideoItem | null;
  // The record as last received, for saves that finish after the user moved on.
  latestRecord: MutableRefObject<VideoItem | null>;
  creative: PreviewDocument[];
}

export function useCreativeDocuments(host: CreativeHost) {
  const { record, creative, invoke, runAction, showStatus } = host;

  const save = async (documentsNext: CreativeDraft[], selectedIndex: number | null, deletedIndex: number | null) => {
    if (!record) return false;
    try {
      await runAction("保存 Markdown 创作文稿", () =>
        invoke("save_transcript_workspace", { request: { videoId: record.id, documents: documentsNext, selectedIndex, deletedIndex } }),
      );
      return true;
    } catch {
      return false;
    }
  };

  const drafts = (): CreativeDraft[] =>
    creative.map((doc, i) => ({
      index: i + 1,
      name: doc.title,
      markdown: doc.text,
    }));

  const add = async () => {
    const list = drafts();
    const name = CreativeDefaultNames[list.length];
    if (await save([...list, { index: list.length + 1, name, markdown: "" }], list.length + 1, null)) showStatus(`已新建${name}`);
  };

  const rename = async (n: number) => {
    const list = drafts();
    const answer = window.prompt("输入新的文稿名称；留空将恢复默认名称。", list[n - 1]?.name ?? "");
    if (answer === null) return;
    list[n - 1] = { ...list[n - 1], name: answer.trim() || CreativeDefaultNames[n - 1] };
    if (await save(list, n, null)) showStatus("文稿名称已更新");
  };

  const remove = async (n: number) => {
    const list = drafts();
    const target = list[n - 1];
    if (!target) return;
    const body =
      target.markdown.trim() === ""
        ? "这会删除这份空白文稿，并把后面的文稿依次前移。"
        : `这会删除${target.name}的全部文字，并把后面的文稿依次前移。此操作无法撤销。`;
    if (!window.confirm(`删除${target.name}？\n\n${body}`)) return;
    const rest = list.filter((_, i) => i !== n - 1).map((doc, i) => ({ ...doc, index: i + 1 }));
    if (await save(rest, rest.length > 0 ? 1 : null, n)) showStatus(`已删除${target.name}`);
  };

  // A creative document's text saved from its editor. The text it replaced must still be the stored
  // one: another window or the assistant may have written the document meanwhile, and that text wins.
  const saveText = async (videoId: string, n: number, text: string, base: string) => {
    const current = host.latestRecord.current;
    if (!current || current.id !== videoId) throw "视频记录已切换，未保存的草稿已保留";
    const list = creativeDrafts(current);
    const target = list[n - 1];
    if (!target) throw "该文稿已被删除，未保存的草稿已保留";
    if (target.markdown !== base) throw `${target.name || CreativeDefaultNames[n - 1]}已在其他窗口或后台任务中更新，未覆盖；请复制草稿后重新编辑`;
    list[n - 1] = { ...target, markdown: text };
    host.applyState(await invoke("save_transcript_workspace", { request: { videoId, documents: list, selectedIndex: n, deletedIndex: null } }));
  };

  return { save, drafts, add, rename, remove, saveText };
}

export type CreativeActions = ReturnType<typeof useCreativeDocuments>;

export function DocumentBar({
  documents,
  chosenId,
  attachmentShown,
  creativeCount,
  readOnly,
  addDisabled,
  creativeActions,
  onChoose,
}: {
  documents: PreviewDocument[];
  chosenId: string | null;
  attachmentShown: boolean;
  creativeCount: number;
  readOnly: boolean;
  addDisabled: boolean;
  creativeActions: CreativeActions;
  // Called for every click on a tab, the chosen one included (it leaves an attachment's view).
  onChoose: (doc: PreviewDocument) => void;
}) {
  return (
    <div className="records-docbar" role="tablist">
      {documents.length === 0 && (
        <button type="button" className="records-doc" disabled>
          暂无文稿
        </button>
      )}
      {documents.map((doc) => {
        const n = doc.id.startsWith("creative.") ? Number(doc.id.slice(9)) : 0;
        const active = !attachmentShown && doc.id === chosenId;
        const button = (
          <button
            key={doc.id}
            type="button"
            role="tab"
            aria-selected={active}
            className={`records-doc${active ? " records-doc--active" : ""}`}
            onClick={() => onChoose(doc)}
            onDoubleClick={n && !readOnly ? () => void creativeActions.rename(n) : undefined}
          >
            {doc.title}
          </button>
        );
        if (!n) return button;
        return (
          <ContextMenu.Root key={doc.id}>
            <ContextMenu.Trigger asChild>{button}</ContextMenu.Trigger>
            <ContextMenu.Portal>
              <ContextMenu.Content className="records-menu">
                <ContextMenu.Item className="records-menu__item" disabled={readOnly} onSelect={() => void creativeActions.rename(n)}>
                  重命名
                </ContextMenu.Item>
                <ContextMenu.Item className="records-menu__item" disabled={readOnly || creativeCount <= 1} onSelect={() => void creativeActions.remove(n)}>
                  删除
                </ContextMenu.Item>
              </ContextMenu.Content>
            </ContextMenu.Portal>
          </ContextMenu.Root>
        );
      })}
      <button
        type="button"
        className="records-doc records-doc--new"
        disabled={addDisabled || creativeCount >= MaxCreativeDocuments}
        title={creativeCount >= MaxCreativeDocuments ? "每条视频最多支持五份文稿" : undefined}
        onClick={() => void creativeActions.add()}
      >
        ＋ 新建文稿
      </button>
    </div>
  );
}
