import { useCallback, useEffect, useRef, useState } from "react";
import { useBridge } from "../../bridge/context";
import {
  activityTypeLabel,
  cpuText,
  healthFix,
  levelText,
  memoryText,
  progressPercent,
  rowActions,
  uptimeText,
  type ActionResult,
  type ActivityAction,
  type ActivityRow,
  type CenterSnapshot,
  type HealthItem,
  type HealthSnapshot,
} from "./monitorLogic";
import "./monitor.css";
import { copyText } from "../../components/clipboard";
import { openPreferences } from "../preferences/openPreferences";

// How often the sample (and with it the view) is taken while the window is open.
const SampleIntervalMs = 3000;

type Notice = { kind: "none" } | { kind: "ok"; text: string } | { kind: "error"; text: string };

export function MonitorPage() {
  const bridge = useBridge();
  const [center, setCenter] = useState<CenterSnapshot | null>(null);
  const [centerError, setCenterError] = useState<string>("");
  const [health, setHealth] = useState<HealthSnapshot | null>(null);
  const [healthError, setHealthError] = useState<string>("");
  const [notice, setNotice] = useState<Notice>({ kind: "none" });
  const [busy, setBusy] = useState<string>("");
  // One request in flight and at most one more queued.
  const inFlight = useRef(false);
  const queued = useRef(false);
  const alive = useRef(true);

  const refreshCenter = useCallback(async () => {
    if (inFlight.current) {
      queued.current = true;
      return;
    }
    inFlight.current = true;
    try {
      do {
        queued.current = false;
        try {
          const view = (await bridge.invoke("get_runtime_activity_center_snapshot", {})) as unknown as CenterSnapshot;
          if (alive.current) {
            setCenter(view);
            setCenterError("");
          }
        } catch (error) {
          if (alive.current) setCenterError(String(error));
        }
      } while (queued.current && alive.current);
    } finally {
      inFlight.current = false;
    }
  }, [bridge]);

  const refreshHealth = useCallback(async () => {
    try {
      const snapshot = (await bridge.invoke("get_startup_health_snapshot", {})) as unknown as HealthSnapshot;
      if (alive.current) {
        setHealth(snapshot);
        setHealthError("");
      }
    } catch (error) {
      if (alive.current) setHealthError(`启动健康检查失败：${String(error)}`);
    }
  }, [bridge]);

  useEffect(() => {
    alive.current = true;
    void refreshCenter();
    void refreshHealth();
    const stop = bridge.listen("movuna-runtime-state-changed", () => void refreshCenter());
    const timer = window.setInterval(() => void refreshCenter(), SampleIntervalMs);
    return () => {
      alive.current = false;
      stop();
      window.clearInterval(timer);
    };
  }, [bridge, refreshCenter, refreshHealth]);

  const act = async (row: ActivityRow, action: ActivityAction) => {
    setBusy(`${row.id}:${action}`);
    try {
      const result = (await bridge.invoke("perform_runtime_activity_action", {
        activityId: row.id,
        action,
      })) as unknown as ActionResult;
      if (action === "copyLog" && result.copyText !== null) {
        if (!(await copyText(result.copyText))) throw "无法写入剪贴板";
      }
      setNotice({ kind: "ok", text: result.message });
      void refreshCenter();
    } catch (error) {
      setNotice({ kind: "error", text: String(error) });
    } finally {
      setBusy("");
    }
  };

  const fix = async (item: HealthItem) => {
    const what = healthFix(item.fixAction);
    setBusy(`health:${item.id}`);
    try {
      switch (what.kind) {
        case "repair":
          await bridge.invoke("repair_toolchain", { tool: what.tool });
          setNotice({ kind: "ok", text: `${item.title} 已修复` });
          break;
        case "bilibiliLogin":
          await bridge.invoke("open_bilibili_login_page", {});
          break;
        case "yuanbaoLogin":
          await bridge.invoke("open_wechat_yuanbao_login", {});
          break;
        case "transcription":
          // The speech model and the OCR settings both live in the preferences' transcription pane.
          await openPreferences(bridge, "transcription", (text) => setNotice({ kind: "error", text }));
          break;
        case "refresh":
          break;
      }
    } catch (error) {
      setNotice({ kind: "error", text: String(error) });
    } finally {
      setBusy("");
    }
    await refreshHealth();
  };

  const header = center?.header;
  const headerProgress = header ? progressPercent(header.progress) : null;
  return (
    <main className="monitor" data-testid="monitor">
      <header className="monitor__header" data-testid="monitor-header">
        <div className="monitor__headline">
          <span className={`monitor__badge monitor__badge--${header?.isProcessing ? "busy" : "idle"}`} data-testid="header-status">
            {header?.statusText ?? "…"}
          </span>
          <h1 className="monitor__action" data-testid="header-action">
            {header?.actionText ?? "正在读取运行状态"}
          </h1>
        </div>
        <p className="monitor__detail" data-testid="header-detail">
          {header?.detailText ?? ""}
        </p>
        {headerProgress !== null && (
          <div className="monitor__bar" role="progressbar" aria-valuenow={headerProgress} aria-valuemin={0} aria-valuemax={100}>
            <div className="monitor__bar-fill" style={{ width: `${headerProgress}%` }} />
          </div>
        )}
        {centerError && (
          <p className="monitor__error" role="alert">
            {centerError}
          </p>
        )}
      </header>

      <p className={`monitor__notice monitor__notice--${notice.kind}`} role="status" data-testid="monitor-notice">
        {notice.kind === "none" ? "" : notice.text}
      </p>

      <div className="monitor__body">
        <section className="monitor__activities" aria-label="运行活动">
          <h2 className="monitor__section-title">运行活动</h2>
          {center && center.activities.length === 0 && <p className="monitor__empty">当前没有运行活动</p>}
          <ul className="monitor__rows">
            {center?.activities.map((row) => {
              const percent = progressPercent(row.progress);
              return (
                <li key={row.id} className={`monitor__row monitor__row--${row.status}`} data-testid="activity-row" data-id={row.id}>
                  <div className="monitor__row-main">
                    <div className="monitor__row-top">
                      <span className="monitor__type">{activityTypeLabel(row.activityType)}</span>
                      {row.taskLabel && <span className="monitor__label">{row.taskLabel}</span>}
                      <span className="monitor__title" title={row.title}>
                        {row.title}
                      </span>
                      <span className={`monitor__status monitor__status--${row.status}`}>{row.statusText}</span>
                    </div>
                    <p className="monitor__message" title={row.message}>
                      {row.message}
                    </p>
                    {percent !== null && row.status !== "completed" && (
                      <div className="monitor__bar monitor__bar--small" role="progressbar" aria-valuenow={percent}>
                        <div className="monitor__bar-fill" style={{ width: `${percent}%` }} />
                      </div>
                    )}
                  </div>
                  <div className="monitor__row-actions">
                    {rowActions(row.capabilities).map(({ action, label }) => (
                      <button
                        key={action}
                        type="button"
                        className="monitor__button"
                        data-action={action}
                        disabled={busy !== ""}
                        onClick={() => void act(row, action)}
                      >
                        {label}
                      </button>
                    ))}
                  </div>
                </li>
              );
            })}
          </ul>
        </section>

        <aside className="monitor__side">
          {center && (
            <section className="monitor__card" aria-label="任务概览" data-testid="overview">
              <h2 className="monitor__section-title">任务概览</h2>
              <dl className="monitor__counters">
                <div><dt>下载中</dt><dd>{center.overview.downloading}</dd></div>
                <div><dt>转写中</dt><dd>{center.overview.transcribing}</dd></div>
                <div><dt>OCR</dt><dd>{center.overview.ocr}</dd></div>
                <div><dt>等待中</dt><dd>{center.overview.pending}</dd></div>
                <div><dt>失败</dt><dd>{center.overview.failed}</dd></div>
                <div><dt>今日完成</dt><dd>{center.overview.completedToday}</dd></div>
              </dl>
              {center.overview.suggestions.map((text) => (
                <p key={text} className="monitor__suggestion">
                  {text}
                </p>
              ))}
            </section>
          )}

          {center && (
            <section className="monitor__card" aria-label="资源占用" data-testid="resources">
              <h2 className="monitor__section-title">资源占用</h2>
              <dl className="monitor__counters">
                <div>
                  <dt>CPU</dt>
                  <dd>
                    {cpuText(center.resources.cpuPercent)}
                    <span className={`monitor__level monitor__level--${center.resourceIndicators.cpu}`}>
                      {levelText(center.resourceIndicators.cpu)}
                    </span>
                  </dd>
                </div>
                <div>
                  <dt>内存</dt>
                  <dd>
                    {memoryText(center.resources.memoryBytes)}
                    <span className={`monitor__level monitor__level--${center.resourceIndicators.memory}`}>
                      {levelText(center.resourceIndicators.memory)}
                    </span>
                  </dd>
                </div>
                <div><dt>线程</dt><dd>{center.resources.threadCount > 0 ? center.resources.threadCount : "不可用"}</dd></div>
                <div><dt>监控时长</dt><dd>{uptimeText(center.resources.uptimeSeconds)}</dd></div>
              </dl>
              <p className="monitor__verdict" data-testid="performance-state">
                {center.resourceIndicators.performanceStateText}
              </p>
              <p className="monitor__suggestion">{center.resourceIndicators.suggestionText}</p>
            </section>
          )}

          <section className="monitor__card" aria-label="启动健康检查" data-testid="health">
            <h2 className="monitor__section-title">启动健康检查</h2>
            {healthError && (
              <p className="monitor__error" role="alert">
                {healthError}
              </p>
            )}
            {!health && !healthError && <p className="monitor__empty">正在检查…</p>}
            <ul className="monitor__health">
              {health?.items.map((item) => (
                <li key={item.id} className={`monitor__health-row monitor__health-row--${item.status}`} data-testid="health-row" data-id={item.id}>
                  <div className="monitor__health-main">
                    <span className="monitor__health-title">{item.title}</span>
                    <span className={`monitor__health-status monitor__health-status--${item.status}`}>{item.statusText}</span>
                    <p className="monitor__health-detail" title={item.detail}>
                      {item.detail}
                    </p>
                  </div>
                  {item.status !== "ok" && (
                    <button
                      type="button"
                      className="monitor__button"
                      disabled={busy !== ""}
                      onClick={() => void fix(item)}
                    >
                      {item.fixLabel}
                    </button>
                  )}
                </li>
              ))}
            </ul>
          </section>
        </aside>
      </div>
    </main>
  );
}
