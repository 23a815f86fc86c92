// The works a creator's homepage listed in the in-app browser, as a checked list: the checked ones are
// added to the download queue. Works the library already has are marked and start unchecked when the
// preview says so.

import { useMemo, useState } from "react";
import type { Bridge } from "../../bridge/bridge";
import type { AppState } from "../../bridge/generated/commands";
import { Dialog } from "../../components/Dialog";
import { type HomepagePreview, initialSelection, selectedLinks } from "./browserLogic";
import "./browser.css";

export function HomepageSelectionDialog({
  bridge,
  preview,
  onClose,
  apply,
  say,
}: {
  bridge: Bridge;
  preview: HomepagePreview;
  onClose(): void;
  apply(state: AppState): void;
  say(text: string): void;
}) {
  const [checked, setChecked] = useState(() => initialSelection(preview));
  const [busy, setBusy] = useState(false);
  const links = useMemo(() => selectedLinks(preview, checked), [preview, checked]);

  function toggle(link: string) {
    setChecked((current) => {
      const next = new Set(current);
      if (next.has(link)) next.delete(link);
      else next.add(link);
      return next;
    });
  }

  async function add() {
    setBusy(true);
    try {
      const next = await bridge.invoke("add_batch_download_tasks", { links, queueOnly: false });
      apply(next);
      say(next.statusText || `已加入 ${links.length} 个下载任务`);
      onClose();
    } catch (error: unknown) {
      say(typeof error === "string" ? error : String(error));
    } finally {
      setBusy(false);
    }
  }

  const subtitle = [preview.statusText, `来源：${preview.browserLabel}`]
    .filter((part) => part !== "")
    .join(" · ");
  return (
    <Dialog
      title="选择要下载的主页作品"
      subtitle={subtitle}
      onClose={onClose}
      wide
      buttons={[
        { label: "取消", onClick: onClose },
        { label: `加入下载（${links.length}）`, onClick: () => void add(), kind: "primary", disabled: busy || links.length === 0 },
      ]}
    >
      {preview.warnings.map((warning) => (
        <p key={warning} className="note">
          {warning}
        </p>
      ))}
      {preview.items.length === 0 ? <p className="note">没有可选择的作品</p> : null}
      <ul className="homepage-selection" aria-label="主页作品">
        {preview.items.map((item) => (
          <li key={`${item.id}-${item.link}`} className="homepage-selection__item">
            <label>
              <input type="checkbox" checked={checked.has(item.link)} onChange={() => toggle(item.link)} />
              <span className="homepage-selection__title">{item.title}</span>
              <span className="homepage-selection__meta">
                {item.publishTime}
                {item.alreadyExists ? " · 已下载" : ""}
              </span>
            </label>
          </li>
        ))}
      </ul>
    </Dialog>
  );
}
