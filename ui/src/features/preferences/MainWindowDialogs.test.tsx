import { act, cleanup, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it } from "vitest";
import { BridgeProvider } from "../../bridge/context";
import { fakeBridge, makeState } from "../../testing/fakeBridge";
import { MainWindowDialogs } from "./MainWindowDialogs";

afterEach(cleanup);

function mount(appVersion: string, emitFails = false) {
  const fake = fakeBridge();
  const emitted: Array<[string, unknown]> = [];
  fake.bridge.emit = async (event, payload) => {
    if (emitFails) throw "窗口创建失败";
    emitted.push([event, payload]);
  };
  const statuses: string[] = [];
  render(
    <BridgeProvider bridge={fake.bridge}>
      <MainWindowDialogs state={makeState({ appVersion })} status={(text) => statuses.push(text)} apply={() => undefined} />
    </BridgeProvider>,
  );
  return { fake, emitted, statuses };
}

describe("main window lifecycle actions", () => {
  it("opens the preferences window on the preferences action", async () => {
    const { fake, emitted } = mount("7.35.0");
    act(() => fake.send("movuna-lifecycle-action", { action: "preferences", message: "已从应用菜单打开偏好设置" }));
    await waitFor(() => expect(emitted).toEqual([["movuna-settings-open", { pane: "general" }]]));
    act(() => fake.send("movuna-lifecycle-action", { action: "logs" }));
    expect(emitted).toHaveLength(1);
  });

  it("reports a failed opening in the status line", async () => {
    const { fake, statuses } = mount("7.35.0", true);
    act(() => fake.send("movuna-lifecycle-action", { action: "preferences" }));
    await waitFor(() => expect(statuses).toEqual(["打开偏好设置失败：窗口创建失败"]));
  });

  it("shows the About dialog with the state's version, else the build's", async () => {
    const user = userEvent.setup();
    const { fake } = mount("");
    act(() => fake.send("movuna-lifecycle-action", { action: "about" }));
    const dialog = await screen.findByRole("dialog", { name: "关于 Movuna" });
    expect(dialog.textContent).toContain("Movuna 7.35.0");
    expect(dialog.textContent).toContain("【免责声明】：");
    await user.click(screen.getByRole("button", { name: "知道了" }));
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});
