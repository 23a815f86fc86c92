import { useEffect, useState } from "react";
import { useBridge } from "../../bridge/context";

type Status = { kind: "idle" } | { kind: "ok"; text: string } | { kind: "error"; text: string };

export function HomeView() {
  const bridge = useBridge();
  const [status, setStatus] = useState<Status>({ kind: "idle" });
  // The outcome of the last operation, as the back end words it in the state's statusText.
  const [stateText, setStateText] = useState<string>("");

  useEffect(() => {
    bridge.invoke("notify_action", { action: "打开主界面" }).catch((error: unknown) => {
      setStatus({ kind: "error", text: String(error) });
    });
  }, [bridge]);

  useEffect(() => {
    bridge
      .invoke("load_app_state", {})
      .then((state) => {
        const text = (state as { statusText?: unknown } | null)?.statusText;
        setStateText(typeof text === "string" ? text : "");
      })
      .catch((error: unknown) => setStateText(String(error)));
  }, [bridge]);

  const record = () => {
    bridge
      .invoke("notify_action", { action: "点击记录操作" })
      .then(() => setStatus({ kind: "ok", text: "已记录这次操作" }))
      .catch((error: unknown) => setStatus({ kind: "error", text: String(error) }));
  };

  return (
    <main className="home">
      <h1 className="home__title">Movuna</h1>
      <p className="home__lead">为短视频创作者整理视频、文稿与素材的桌面工具</p>
      <p className="home__note">此版本只包含应用框架：下载、视频库、转写等功能尚未完成。</p>
      <p className="home__state" data-testid="state-text">
        {stateText}
      </p>
      <button type="button" className="home__button" data-testid="record-action" onClick={record}>
        记录一次操作
      </button>
      <p className={`home__status home__status--${status.kind}`} data-testid="status" role="status">
        {status.kind === "idle" ? "" : status.text}
      </p>
    </main>
  );
}
