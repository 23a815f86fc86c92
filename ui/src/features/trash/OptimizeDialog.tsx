// The dialog "正在一键优化视频库": runs the optimisation once when opened and shows its progress.

import { useEffect, useRef, useState } from "react";
import type { AppState } from "../../bridge/generated/commands";
import type { Bridge } from "../../bridge/bridge";
import { Dialog } from "../../components/Dialog";
import { Optimization, type OptimizationSnapshot, optimizationTitle, progressPercent } from "./optimization";
import "./trash.css";

export interface OptimizeDialogProps {
  state: AppState;
  bridge: Bridge;
  readOnly: boolean;
  apply(state: AppState): void;
  status(text: string): void;
  onClose(): void;
}

export function OptimizeDialog({ state, bridge, readOnly, apply, status, onClose }: OptimizeDialogProps) {
  const runRef = useRef<Optimization | null>(null);
  const [snapshot, setSnapshot] = useState<OptimizationSnapshot | null>(null);

  useEffect(() => {
    // Once per opening: the state at that moment is what is optimised.
    if (runRef.current) return;
    const run = new Optimization({
      invoke: (command, args) => bridge.invoke(command as never, args as never),
      state,
      readOnly,
      apply,
      windowStatus: status,
      onChange: setSnapshot,
    });
    runRef.current = run;
    void run.run();
    return () => run.cancel();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const s = snapshot ?? runRef.current?.current();
  if (!s) return null;
  const running = s.phase !== "completed" && s.phase !== "failed";
  const percent = progressPercent(s);
  return (
    <Dialog
      title={optimizationTitle(s)}
      subtitle="补全缺失的视频首帧，并预热列表、图标和流畅模式图片缓存。"
      wide
      onClose={() => {
        if (!running) onClose();
      }}
      buttons={[
        running && { label: s.paused ? "继续" : "暂停", onClick: () => (s.paused ? runRef.current?.resume() : runRef.current?.pause()) },
        running && { label: "取消", onClick: () => runRef.current?.cancel() },
        { label: "完成", onClick: onClose, kind: "primary", disabled: running },
      ]}
    >
      <div data-testid="optimize-dialog">
        <div className="optimize__bar" role="progressbar" aria-valuenow={percent} aria-valuemin={0} aria-valuemax={100}>
          <div className="optimize__fill" style={{ width: `${percent}%` }} />
        </div>
        <p>
          {percent}%　进度 {s.done} / {s.total}
        </p>
        <p data-testid="optimize-text">{s.text}</p>
        <div className="optimize__stats">
          <span>新首帧 {s.newFrames}</span>
          <span>复用首帧 {s.reusedFrames}</span>
          <span>图片缓存 {s.cacheOk}</span>
          <span>跳过或失败 {s.frameFailures + s.cacheBad}</span>
        </div>
      </div>
    </Dialog>
  );
}
