import { act, cleanup, render, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { makeThumbnailService, Thumbnail, ThumbnailContext, type ThumbnailService } from "./media";

afterEach(cleanup);

type Answer = (args: Record<string, unknown>) => unknown;

// A back end with a thumbnail cache: `cached` answers cache-only asks, `made` answers requests to make one.
function backEnd(options: { cached?: Set<string>; made?: Answer } = {}) {
  const calls: Array<Record<string, unknown>> = [];
  let scrolling = false;
  const invoke = async (name: string, args: Record<string, unknown>) => {
    if (name !== "prepare_thumbnail") throw `unexpected ${name}`;
    calls.push(args);
    const path = String(args.imagePath);
    if (args.cacheOnly === true) {
      if (options.cached?.has(path)) return `/thumbs/${path.split("/").pop()}`;
      throw "thumbnail cache miss";
    }
    return options.made ? options.made(args) : `/thumbs/${path.split("/").pop()}`;
  };
  const service = makeThumbnailService(invoke as unknown as ThumbnailService["invoke"], 80, () => scrolling);
  return {
    service,
    calls,
    made: () => calls.filter((args) => args.cacheOnly !== true),
    scroll: (on: boolean) => (scrolling = on),
  };
}

function cover(service: ThumbnailService, path: string) {
  return render(
    <ThumbnailContext.Provider value={service}>
      <Thumbnail path={path} kind="postCover" width={160} height={120} fit="crop" alt="封面图" />
    </ThumbnailContext.Provider>,
  );
}

const shown = (view: ReturnType<typeof render>) => view.container.querySelector("img")?.getAttribute("src") ?? null;
const pending = (view: ReturnType<typeof render>) => view.container.querySelector(".records-thumb--pending") !== null;
const pause = (ms: number) => act(() => new Promise((resolve) => setTimeout(resolve, ms)));

describe("row pictures", () => {
  it("while the list scrolls, a picture not yet in the cache keeps the empty box, never the original", async () => {
    const h = backEnd();
    h.scroll(true);
    const view = cover(h.service, "/lib/封面图/a.jpg");
    expect(pending(view)).toBe(true);
    expect(shown(view)).toBeNull();
    // Longer than the pause before making one: nothing is made while scrolling, nothing loads meanwhile.
    await pause(450);
    expect(h.calls).toEqual([{ imagePath: "/lib/封面图/a.jpg", quality: 80, imageKind: "postCover", pixelWidth: 160, pixelHeight: 120, cacheOnly: true }]);
    expect(shown(view)).toBeNull();
    expect(pending(view)).toBe(true);
    h.scroll(false);
    await waitFor(() => expect(shown(view)).toBe("file:///thumbs/a.jpg"));
    expect(h.made()).toHaveLength(1);
  });

  it("while the list scrolls, a row refilled before its picture stayed a moment asks nothing for it", async () => {
    const h = backEnd({ cached: new Set(["/lib/封面图/c.jpg"]) });
    h.scroll(true);
    const picture = (path: string) => (
      <ThumbnailContext.Provider value={h.service}>
        <Thumbnail path={path} kind="postCover" width={160} height={120} fit="crop" alt="封面图" />
      </ThumbnailContext.Provider>
    );
    const view = render(picture("/lib/封面图/a.jpg"));
    view.rerender(picture("/lib/封面图/b.jpg"));
    view.rerender(picture("/lib/封面图/c.jpg"));
    await waitFor(() => expect(shown(view)).toBe("file:///thumbs/c.jpg"));
    expect(h.calls.map((args) => args.imagePath)).toEqual(["/lib/封面图/c.jpg"]);
  });

  it("while the list scrolls, a thumbnail already in the cache is shown at once", async () => {
    const h = backEnd({ cached: new Set(["/lib/视频首帧/b.jpg"]) });
    h.scroll(true);
    const view = cover(h.service, "/lib/视频首帧/b.jpg");
    await waitFor(() => expect(shown(view)).toBe("file:///thumbs/b.jpg"));
    expect(h.made()).toEqual([]);
  });

  it.each<[string, Answer]>([
    ["refuses", () => Promise.reject("缩略图生成刚刚失败，已暂停重复尝试")],
    ["answers no path", () => ""],
  ])("shows the original when the back end %s for a new thumbnail", async (_name, made) => {
    const h = backEnd({ made });
    const view = cover(h.service, "/lib/封面图/c d.jpg");
    await waitFor(() => expect(shown(view)).toBe("file:///lib/%E5%B0%81%E9%9D%A2%E5%9B%BE/c%20d.jpg"));
  });

  it("after a long scroll, going back shows the last 240 pictures' thumbnails without asking again", async () => {
    const paths = Array.from({ length: 241 }, (_, i) => `/lib/封面图/p${i}.jpg`);
    const h = backEnd({ cached: new Set(paths) });
    // One picture after the other, as a row is refilled by a scroll: 240 distinct pictures met.
    const view = cover(h.service, paths[0]);
    const meet = async (path: string) => {
      view.rerender(
        <ThumbnailContext.Provider value={h.service}>
          <Thumbnail path={path} kind="postCover" width={160} height={120} fit="crop" alt="封面图" />
        </ThumbnailContext.Provider>,
      );
      await waitFor(() => expect(shown(view)).toBe(`file:///thumbs/p${path.match(/p(\d+)/)![1]}.jpg`));
    };
    for (const path of paths.slice(0, 240)) await meet(path);
    const asked = h.calls.length;
    const back = cover(h.service, paths[0]);
    expect(shown(back)).toBe("file:///thumbs/p0.jpg");
    await pause(50);
    expect(h.calls.length).toBe(asked);
    back.unmount();
    // One more picture: the oldest address is let go (the memory is bounded), so it is asked again.
    await meet(paths[240]);
    const again = cover(h.service, paths[1]);
    expect(shown(again)).toBe("file:///thumbs/p1.jpg");
    const oldest = cover(h.service, paths[0]);
    expect(shown(oldest)).toBeNull();
    await waitFor(() => expect(shown(oldest)).toBe("file:///thumbs/p0.jpg"));
    expect(h.calls.length).toBeGreaterThan(asked + 1);
  });
});
