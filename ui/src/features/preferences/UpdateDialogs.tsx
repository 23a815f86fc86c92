// The main window's update dialogs: the offer of a checked release and the manual check's progress.

import * as RadixDialog from "@radix-ui/react-dialog";
import type { AppState } from "../../bridge/generated/commands";
import { DialogFooter } from "../../components/Dialog";
import { BuildDisplayVersion } from "./AboutDialog";
import { formatPackageSize, type CheckView } from "./updateLogic";

export function UpdateOfferDialog({
  state,
  onLater,
  onSkip,
  onInstall,
  onRevealNotes,
}: {
  state: AppState;
  onLater(): void;
  onSkip(): void;
  onInstall(): void;
  onRevealNotes(): void;
}) {
  const current = state.appVersion.trim() !== "" ? state.appVersion : BuildDisplayVersion;
  const latest = state.latestVersion.trim();
  return (
    <RadixDialog.Root open onOpenChange={(open) => !open && onLater()}>
      <RadixDialog.Portal>
        <RadixDialog.Overlay className="dialog__overlay" />
        <RadixDialog.Content className="dialog update-dialog" style={{ width: "min(520px, calc(100vw - 40px))" }}>
          <RadixDialog.Title className="dialog__title">Movuna 软件更新</RadixDialog.Title>
          <RadixDialog.Description className="dialog__subtitle">发现新版本 {latest}</RadixDialog.Description>
          <div className="dialog__body">
            <p>
              当前版本：{current}　新版本：{latest || "—"}
            </p>
            <p>{state.updateStatus || "发现新版本"}</p>
            {state.updateTotalBytes != null ? <p>更新包大小：{formatPackageSize(state.updateTotalBytes)}</p> : null}
            <p className="update-dialog__note">
              点击立即更新后，窗口会自动收起；下载进度、校验和安装状态会显示在主界面顶部，不影响继续使用视频库。
            </p>
            <details open>
              <summary>更新说明</summary>
              <p className="update-dialog__notes">{state.updateReleaseNotes || "本次更新包含功能改进和问题修复。"}</p>
            </details>
            {state.updateNotesPath ? (
              <button type="button" className="button" onClick={onRevealNotes}>
                查看本地更新说明
              </button>
            ) : null}
          </div>
          <DialogFooter
            buttons={[
              { label: "稍后", onClick: onLater },
              { label: "跳过此版本", onClick: onSkip },
              { label: "立即更新", onClick: onInstall, kind: "primary" },
            ]}
          />
        </RadixDialog.Content>
      </RadixDialog.Portal>
    </RadixDialog.Root>
  );
}

const CheckTexts = {
  checking: { subtitle: "正在检查更新…", heading: "正在连接可信更新服务…" },
  latest: { subtitle: "当前已是最新版本", heading: "" },
  error: { subtitle: "暂时无法检查更新", heading: "检查没有完成" },
} as const;

export function UpdateCheckDialog({
  view,
  runningVersion,
  onClose,
  onRetry,
}: {
  view: CheckView;
  runningVersion: string;
  onClose(): void;
  onRetry(): void;
}) {
  const texts = CheckTexts[view.phase];
  return (
    <RadixDialog.Root open onOpenChange={(open) => !open && onClose()}>
      <RadixDialog.Portal>
        <RadixDialog.Overlay className="dialog__overlay" />
        <RadixDialog.Content className="dialog" style={{ width: "min(500px, calc(100vw - 40px))" }}>
          <RadixDialog.Title className="dialog__title">软件更新</RadixDialog.Title>
          <RadixDialog.Description className="dialog__subtitle">{texts.subtitle}</RadixDialog.Description>
          <div className="dialog__body">
            <p>
              <strong>{view.phase === "latest" ? `Movuna ${runningVersion}` : texts.heading}</strong>
            </p>
            {view.phase === "checking" ? <progress aria-label="正在检查更新" /> : null}
            <p>{view.message}</p>
          </div>
          <DialogFooter
            buttons={[
              view.phase === "checking" && { label: "取消", onClick: onClose },
              view.phase === "error" && { label: "重新检查", onClick: onRetry },
              view.phase !== "checking" && { label: "知道了", onClick: onClose, kind: "primary" },
            ]}
          />
        </RadixDialog.Content>
      </RadixDialog.Portal>
    </RadixDialog.Root>
  );
}
