// The assistant pane as the record view's modal window.

import * as Dialog from "@radix-ui/react-dialog";
import { useRef } from "react";
import { AiAssistantPane, type AiAssistantHost, type AiAssistantPaneHandle } from "./AiAssistantPane";

export function AiAssistantDialog({ host, onClose }: { host: AiAssistantHost; onClose: () => void }) {
  const pane = useRef<AiAssistantPaneHandle>(null);
  // The pane's pending edits are saved first; one that cannot be saved keeps the window open with the
  // reason shown, rather than losing the text.
  const close = async () => {
    if (!pane.current || (await pane.current.close())) onClose();
  };
  return (
    <Dialog.Root open onOpenChange={(open) => !open && void close()}>
      <Dialog.Portal>
        <Dialog.Overlay className="records-overlay" />
        <Dialog.Content className="ai-dialog" aria-describedby={undefined}>
          <AiAssistantPane
            ref={pane}
            host={host}
            heading={(title) => (
              <Dialog.Title asChild>
                <h3>{title}</h3>
              </Dialog.Title>
            )}
            bar={
              <div className="ai-dialog__bar">
                <span>生成结果会直接写入绿色应用目标，并保留一次撤销备份。</span>
                <span>▣ 蓝色：请求原稿</span>
                <span>▤ 绿色：应用目标</span>
                <button type="button" className="records-button ai-dialog__settings" onClick={host.openSettings}>
                  打开 AI 设置
                </button>
                <button type="button" className="records-button" onClick={() => void close()}>
                  关闭
                </button>
              </div>
            }
          />
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
