import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { BridgeProvider } from "../../bridge/context";
import { fakeBridge } from "../../testing/fakeBridge";
import { PlayerWindow, playerWindowSize } from "./PlayerWindow";

describe("player window size", () => {
  it.each([
    ["a landscape clip at its own size", 640, 360, 640, 424],
    ["a portrait clip scaled to the height limit", 1080, 1920, 425, 820],
    ["a wide clip scaled to the width limit", 3840, 1080, 980, 340],
    ["a tiny clip held at the minimum", 160, 90, 360, 300],
    ["unknown size", 0, 0, 720, 584],
    ["not a number", Number.NaN, 360, 720, 424],
  ])("%s", (_name, w, h, width, height) => {
    expect(playerWindowSize(w, h)).toEqual({ width, height });
  });
});

describe("player window bar and size", () => {
  const search = window.location.search;
  afterEach(() => window.history.replaceState(null, "", search === "" ? window.location.pathname : search));

  it("a press on the bar drags the window, a press on its buttons does not; loaded metadata resizes it", async () => {
    window.history.replaceState(null, "", "?movunaPlayer=1&path=%2Fa.mp4&title=a.mp4&videoId=v-1&readOnly=0");
    const fake = fakeBridge({ load_srt_subtitle: { videoId: "v-1", path: "", exists: false, srtText: "", document: { cues: [] } } });
    const emitted: Array<[string, unknown]> = [];
    fake.bridge.emit = async (event, payload) => {
      emitted.push([event, payload]);
      return null;
    };
    vi.spyOn(HTMLMediaElement.prototype, "play").mockResolvedValue(undefined);
    vi.spyOn(HTMLMediaElement.prototype, "pause").mockImplementation(() => undefined);
    const view = render(
      <BridgeProvider bridge={fake.bridge}>
        <PlayerWindow />
      </BridgeProvider>,
    );
    fireEvent.pointerDown(screen.getByText("全屏"), { button: 0 });
    expect(emitted.filter(([event]) => event === "movuna-player-drag")).toHaveLength(0);
    fireEvent.pointerDown(screen.getByText("a.mp4", { selector: ".player-window__title" }), { button: 0 });
    expect(emitted.filter(([event]) => event === "movuna-player-drag")).toHaveLength(1);

    const video = document.querySelector("video") as HTMLVideoElement;
    Object.defineProperty(video, "videoWidth", { value: 1280 });
    Object.defineProperty(video, "videoHeight", { value: 720 });
    fireEvent.loadedMetadata(video);
    await waitFor(() => expect(emitted).toContainEqual(["movuna-player-resize", { width: 980, height: 615 }]));
    view.unmount();
    vi.restoreAllMocks();
  });
});
