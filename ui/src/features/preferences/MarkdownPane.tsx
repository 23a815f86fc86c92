// Markdown: where "导出 Markdown" writes its notes, how it names folders and files, and what goes into
// each note. The folder lives under two keys (the older one still read by older files); both are set
// together, so that clearing the folder here cannot bring the older key's folder back.

import type { AppSettings } from "../../bridge/generated/commands";
import { useBridge } from "../../bridge/context";
import { showOpenDialog } from "../../bridge/dialogs";
import { failureText } from "../../shared/actionRunner";
import { Group, Note, Row, TextField, Toggle } from "./controls";
import type { PreferencesPaneProps } from "../../shared/paneTypes";

export function exportFolderPatch(path: string): Partial<AppSettings> {
  return { markdownExportFolderPath: path, markdownExportDir: path };
}

const ContentToggles = [
  ["markdownExportIncludeCoverImage", "导出封面图到 assets 文件夹", "没有封面图时导出视频首帧。"],
  ["markdownExportIncludeLocalVideoLink", "在 Markdown 中写入本地视频链接", "以 file:// 链接指向本机的视频文件。"],
  ["markdownExportIncludePublishText", "导出发布文案", ""],
  ["markdownExportIncludeTranscriptText", "导出识别文稿", "以纯文本写入当前的语音识别文稿。"],
] as const;

export function MarkdownPane({ settings, update, setStatus }: PreferencesPaneProps) {
  const bridge = useBridge();
  const folder = settings.markdownExportFolderPath || settings.markdownExportDir;
  const pickFolder = async () => {
    try {
      const picked = await showOpenDialog(bridge, { title: "选择 Markdown 导出目录", directory: true });
      const path = picked?.[0]?.trim() ?? "";
      if (path !== "") update(exportFolderPatch(path));
    } catch (error: unknown) {
      setStatus(failureText(error));
    }
  };
  return (
    <>
      <Group title="导出位置">
        <Row label="Markdown 导出目录" detail="留空时导出到当前视频库的 Markdown 文件夹。">
          <div className="prefs-inline">
            <input
              className="prefs-input"
              type="text"
              aria-label="Markdown 导出目录"
              value={folder}
              placeholder="未配置导出目录"
              onChange={(event) => update(exportFolderPatch(event.target.value))}
            />
            <button type="button" className="prefs-button" onClick={() => void pickFolder()}>
              选择文件夹
            </button>
          </div>
        </Row>
        <TextField
          label="导出子目录规则"
          value={settings.markdownExportSubdirRule}
          onChange={(next) => update({ markdownExportSubdirRule: next })}
        />
        <Note>用 / 分隔多级子目录；“平台名称”或 {"{{平台}}"} 会换成视频所在的平台。</Note>
        <TextField
          label="文件名模板"
          value={settings.markdownExportFileNameTemplate}
          onChange={(next) => update({ markdownExportFileNameTemplate: next })}
        />
        <Note>可用 {"{{序号}}"}、{"{{平台}}"}、{"{{作者昵称}}"}、{"{{标题}}"} 等字段；留空时使用默认模板。</Note>
      </Group>
      <Group title="导出内容">
        {ContentToggles.map(([key, label, detail]) => (
          <Toggle key={key} label={label} detail={detail || undefined} checked={settings[key]} onChange={(next) => update({ [key]: next })} />
        ))}
      </Group>
    </>
  );
}
