// 高级: logs and debug export, the local check address, configuration folder, caches, defaults, the
// client backups, list diagnostics and the external tools.

import { useState } from "react";
import type { AppSettings, RuntimeLogEntry } from "../../bridge/generated/commands";
import { useBridge } from "../../bridge/context";
import { showSaveDialog } from "../../bridge/dialogs";
import { copyText } from "../../components/clipboard";
import { failureText } from "../../shared/actionRunner";
import { Group, Note, NumberField, Row, TextField, Toggle } from "./controls";
import type { PreferencesPaneProps } from "../../shared/paneTypes";
import { diagnosticsSummary } from "./toolDiagnostics";
import { ToolDiagnosticsPanel } from "./ToolDiagnosticsPanel";

export const LocalCheckAddress = "http://127.0.0.1:39091/ping";
export const RestoreDefaultsQuestion = "将恢复常用界面与列表显示默认值；账号、视频库、下载目录和云凭据不会被清除。是否继续？";

export const InterfaceDefaults: Partial<AppSettings> = {
  completedListHideVideoFirstFrame: false,
  completedListHidePostCover: false,
  completedListHidePublishText: false,
  completedListDisableInlineRemarkEditing: false,
  completedListDisableInlineTypeEditing: false,
  completedListLightweightMode: false,
  completedIconGridImageMode: "fit",
  completedIconGridCardSize: "large",
  completedIconGridSpacing: 7,
};

function entryText(entry: RuntimeLogEntry): string {
  return entry.copyText ?? [entry.title, entry.message, entry.detail ?? ""].filter((part) => part !== "").join("\n");
}

export function logText(entries: RuntimeLogEntry[]): string {
  return entries.map(entryText).join("\n\n");
}

// The exported debug file: the summary, a blank line, "运行日志" and the entries (or "无").
export function debugExport(settings: AppSettings, entries: RuntimeLogEntry[]): string {
  return `${diagnosticsSummary(settings)}\n\n运行日志\n${entries.length ? logText(entries) : "无"}`;
}

export function debugFileName(now: Date): string {
  return `Movuna-调试信息-${now.toISOString().slice(0, 10)}.txt`;
}

const ListToggles = [
  ["completedListHideVideoFirstFrame", "隐藏视频首帧"],
  ["completedListHidePostCover", "隐藏封面图"],
  ["completedListHidePublishText", "隐藏长文案列"],
  ["completedListDisableInlineRemarkEditing", "禁用行内备注编辑"],
  ["completedListDisableInlineTypeEditing", "禁用行内类型下拉"],
] as const;

export interface AdvancedPaneProps extends PreferencesPaneProps {
  confirm?: (question: string) => boolean;
  now?: () => Date;
}

export function AdvancedPane({
  settings,
  update,
  state,
  runAction,
  confirm = (question) => window.confirm(question),
  now = () => new Date(),
}: AdvancedPaneProps) {
  const bridge = useBridge();
  const [message, setMessage] = useState("");
  const logs = state?.runtimeLogs ?? [];

  const copy = async (text: string, done: string) => {
    try {
      setMessage((await copyText(text)) ? done : "无法写入剪贴板");
    } catch (error: unknown) {
      setMessage(failureText(error));
    }
  };
  const exportDebug = async () => {
    try {
      const target = await showSaveDialog(bridge, {
        defaultPath: debugFileName(now()),
        filters: [{ name: "文本文件", extensions: ["txt"] }],
      });
      if (!target) return;
      await bridge.invoke("write_text_file", { targetPath: target, content: debugExport(settings, logs) });
      setMessage("调试信息已导出");
    } catch (error: unknown) {
      setMessage(failureText(error));
    }
  };
  const restoreDefaults = () => {
    if (!confirm(RestoreDefaultsQuestion)) return;
    update(InterfaceDefaults);
    setMessage("已恢复界面与列表默认值，点击窗口右上角保存后生效");
  };

  return (
    <>
      <Group title="日志与调试">
        <div className="prefs-row__control">
          <button type="button" className="prefs-button" onClick={() => void copy(logs.length ? logText(logs) : "Movuna 当前没有运行日志", "运行日志已复制到剪贴板")}>
            复制日志
          </button>
          <button type="button" className="prefs-button" onClick={() => void runAction("清空日志", () => bridge.invoke("clear_runtime_logs", {}))}>
            清空日志
          </button>
          <button type="button" className="prefs-button" onClick={() => void exportDebug()}>
            导出调试信息
          </button>
        </div>
        <Row label="本地 HTTP 检测链接">
          <code>{LocalCheckAddress}</code>
          <button
            type="button"
            className="prefs-button"
            onClick={() => void copyText(LocalCheckAddress).then((ok) => ok && setMessage("本地 HTTP 检测链接已复制"), () => undefined)}
          >
            复制本地 HTTP 检测链接
          </button>
        </Row>
      </Group>
      <Group title="配置与维护">
        <Note>涉及本地状态和缓存的操作请谨慎使用。</Note>
        <div className="prefs-row__control">
          <button
            type="button"
            className="prefs-button"
            onClick={() =>
              void runAction("打开配置目录", () => bridge.invoke("open_path_in_explorer", { path: settings.userDataRootPath, selectFile: false }))
            }
          >
            打开配置目录
          </button>
          <button
            type="button"
            className="prefs-button"
            onClick={() =>
              void runAction("清理缩略图缓存", async () => {
                await bridge.invoke("clear_thumbnail_cache", {});
                return bridge.invoke("load_app_state", {});
              })
            }
          >
            清理缓存
          </button>
          <button type="button" className="prefs-button" onClick={restoreDefaults}>
            恢复默认设置
          </button>
        </div>
      </Group>
      <Group title="客户端自动备份">
        <TextField label="备份目录" value={settings.clientAutoBackupFolderPath} onChange={(next) => update({ clientAutoBackupFolderPath: next })} />
        <NumberField label="最多保留（份）" value={settings.clientAutoBackupMaxFiles} min={1} max={20} onChange={(next) => update({ clientAutoBackupMaxFiles: next })} />
        <NumberField
          label="每新增任务数"
          value={settings.clientAutoBackupEveryNewTasks}
          min={1}
          max={50}
          onChange={(next) => update({ clientAutoBackupEveryNewTasks: next })}
        />
        <Note>达到新增任务阈值后原子写入客户端状态快照，并自动轮转旧备份；备份失败不会中断下载。</Note>
      </Group>
      <Group title="列表性能诊断">
        {ListToggles.map(([key, label]) => (
          <Toggle key={key} label={label} checked={settings[key]} onChange={(next) => update({ [key]: next })} />
        ))}
      </Group>
      <details className="prefs-group">
        <summary className="prefs-group__title">兼容与工具诊断</summary>
        <Group title="外部工具">
          <TextField label="yt-dlp / ffmpeg 工具目录" value={settings.toolsDir} onChange={(next) => update({ toolsDir: next })} />
        </Group>
        <ToolDiagnosticsPanel settings={settings} />
        <button type="button" className="prefs-button" onClick={() => void copy(diagnosticsSummary(settings), "诊断信息已复制到剪贴板")}>
          复制诊断摘要
        </button>
      </details>
      <Group title="日志与隐私">
        {message ? (
          <p className="prefs-note" data-testid="advanced-message">
            {message}
          </p>
        ) : null}
      </Group>
    </>
  );
}
