// The tool diagnostics panel (下载 and 高级): one card per tool, refresh and repair.

import { useCallback, useEffect, useRef, useState } from "react";
import type { AppSettings } from "../../bridge/generated/commands";
import { useBridge } from "../../bridge/context";
import { failureText } from "../../shared/actionRunner";
import { Group } from "./controls";
import { diagnosticsKey, isWarningStatus, readDiagnostics, type ToolDiagnostics, type ToolStatus } from "./toolDiagnostics";

// A path typed into the tool fields is inspected once the typing pauses this long, not at every key.
export const InspectAfterTypingMs = 400;

export function ToolDiagnosticsPanel({ settings }: { settings: AppSettings }) {
  const bridge = useBridge();
  const [snapshot, setSnapshot] = useState<ToolDiagnostics | null>(null);
  const [message, setMessage] = useState("");
  const [busy, setBusy] = useState(false);
  const [repairing, setRepairing] = useState<string | null>(null);
  const alive = useRef(true);
  useEffect(
    () => () => {
      alive.current = false;
    },
    [],
  );

  // Answers can come back out of order (an inspection of a path typed earlier may take longer): only
  // the newest call's answer is shown.
  const newest = useRef(0);
  const call = useCallback(
    async (work: () => Promise<unknown>, done: string) => {
      const mine = ++newest.current;
      const current = () => alive.current && mine === newest.current;
      setBusy(true);
      try {
        const answer = await work();
        if (!current()) return;
        setSnapshot(readDiagnostics(answer));
        setMessage(done);
      } catch (error: unknown) {
        if (current()) setMessage(failureText(error));
      } finally {
        if (current()) setBusy(false);
      }
    },
    [],
  );

  const refresh = useCallback(() => call(() => bridge.invoke("inspect_toolchain", { force: true }), "工具状态已刷新"), [bridge, call]);
  const key = diagnosticsKey(settings);
  const opened = useRef(false);
  useEffect(() => {
    // At once when the panel opens; after a pause in typing when a path changes.
    const wait = opened.current ? InspectAfterTypingMs : 0;
    opened.current = true;
    const timer = window.setTimeout(() => void refresh(), wait);
    return () => window.clearTimeout(timer);
  }, [key, refresh]);

  const repair = async (tool: string | null) => {
    setRepairing(tool);
    // A repair may download and verify programs for minutes; say so instead of the last refresh's words.
    setMessage(tool ? `正在修复 ${tool}…` : "正在下载并校验下载工具…");
    await call(() => bridge.invoke("repair_toolchain", { tool: tool ?? "all" }), tool ? `${tool} 已完成修复检查` : "已完成工具修复");
    if (alive.current) setRepairing(null);
  };

  return (
    <Group title="工具诊断">
      <div className="prefs-row__control">
        <button type="button" className="prefs-button" disabled={busy} onClick={() => void refresh()}>
          刷新状态
        </button>
        <button type="button" className="prefs-button" disabled={busy} onClick={() => void repair(null)}>
          修复下载工具
        </button>
      </div>
      {message ? (
        <p className="prefs-note" data-testid="tools-message">
          {message}
        </p>
      ) : null}
      <p className="prefs-note">
        Cookies 来源：{settings.downloadCookieBrowser || "auto"}
        {settings.downloadCookiesFile ? ` ｜ cookies.txt：${settings.downloadCookiesFile}` : ""}
      </p>
      {snapshot?.warnings.map((warning) => (
        <p key={warning} className="prefs-note">
          - {warning}
        </p>
      ))}
      {snapshot ? (
        snapshot.tools.map(({ key: slot, repairName, status }) => (
          <ToolCard
            key={slot}
            slot={slot}
            status={status}
            repairName={repairName}
            busy={busy}
            repairing={repairing === repairName}
            onRepair={() => void repair(repairName)}
          />
        ))
      ) : (
        <p className="prefs-note">正在读取工具状态…</p>
      )}
    </Group>
  );
}

function ToolCard({
  slot,
  status,
  repairName,
  busy,
  repairing,
  onRepair,
}: {
  slot: string;
  status: ToolStatus;
  repairName: string | null;
  busy: boolean;
  repairing: boolean;
  onRepair(): void;
}) {
  const orEmpty = (value: string) => (value !== "" ? value : "未检测到");
  return (
    <div className="prefs-card" data-testid={`tool-card-${slot}`}>
      <div className="prefs-card__head">
        <strong>{status.name}</strong>
        <span className={isWarningStatus(status) ? "prefs-badge prefs-badge--warn" : "prefs-badge"}>{status.statusText || "--"}</span>
      </div>
      <div className="prefs-note">版本：{orEmpty(status.versionText)}</div>
      <div className="prefs-note" data-testid={`tool-source-${slot}`}>
        来源：{orEmpty(status.sourceText)}
      </div>
      <div className="prefs-note">路径：{orEmpty(status.pathText)}</div>
      {status.outdated ? <div className="prefs-note">提示：当前版本可能过旧。</div> : null}
      {status.detailText ? <div className="prefs-note">{status.detailText}</div> : null}
      {status.warnings.map((warning) => (
        <div key={warning} className="prefs-note">
          - {warning}
        </div>
      ))}
      {repairName && status.canAutoRepair ? (
        <button type="button" className="prefs-button" disabled={busy} onClick={onRepair}>
          {repairing ? "修复中..." : "自动修复"}
        </button>
      ) : null}
    </div>
  );
}
