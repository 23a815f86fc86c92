import { act, cleanup, render } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import type { AppState, VideoItem } from "../bridge/generated/commands";
import type { StateClient } from "./stateClient";
import { collectGarbage, holdWeakly } from "../testing/collect";
import { StateClientProvider, useAppState } from "./store";

afterEach(cleanup);

function records(tag: string): VideoItem[] {
  return Array.from({ length: 200 }, (_, i) => ({ id: `r${i}`, title: `${tag}${i}` }) as unknown as VideoItem);
}

function fakeClient(first: AppState) {
  let state: AppState = first;
  const listeners = new Set<() => void>();
  const client = {
    getState: () => state,
    subscribe(listener: () => void) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  } as unknown as StateClient;
  return {
    client,
    publish(next: AppState) {
      state = next;
      for (const listener of listeners) listener();
    },
  };
}

let renders = 0;

// A part of the window that reads the list from its props, as the toolbar and the list do.
function Count({ state }: { state: AppState }) {
  renders += 1;
  return <span data-testid="count">{state.videos.length}</span>;
}

function Window() {
  const state = useAppState();
  return state ? <Count state={state} /> : null;
}

const stateWith = (videos: VideoItem[]) => ({ videos, statusText: "" }) as unknown as AppState;

describe("app state hook", () => {
  it("lets the previous record list go once a new one is shown, though nothing else changes", async () => {
    const host = fakeClient(stateWith(records("旧")));
    const old = holdWeakly(host.client.getState()!.videos[0]!);
    render(
      <StateClientProvider client={host.client}>
        <Window />
      </StateClientProvider>,
    );
    // Every record a new object, as when the records' storage is switched.
    await act(async () => host.publish(stateWith(records("新"))));
    await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
    await collectGarbage();
    expect(old.deref()).toBeUndefined();
  });

  it("draws a list grown by a page, or with one record changed, once", async () => {
    const firstPage = records("页");
    const host = fakeClient(stateWith(firstPage));
    render(
      <StateClientProvider client={host.client}>
        <Window />
      </StateClientProvider>,
    );
    const grown = [...firstPage, ...records("下一页").map((r, i) => ({ ...r, id: `n${i}` }))];
    const edited = grown.map((r, i) => (i === 7 ? { ...r, title: "改" } : r));
    for (const videos of [grown, edited]) {
      renders = 0;
      await act(async () => host.publish(stateWith(videos)));
      await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
      expect(renders).toBe(1);
      expect(document.querySelector('[data-testid="count"]')?.textContent).toBe(String(videos.length));
    }
  });
});
