// @vitest-environment node
import { describe, expect, it } from "vitest";
import { fakeBridge } from "../../testing/fakeBridge";
import { pickPaths, type PickRequest, splitTypedPaths } from "./pickers";

function host(answer: unknown, typed: string | null = null) {
  const fake = fakeBridge({ "plugin:dialog|open": answer, "plugin:dialog|save": answer });
  const lines: string[] = [];
  const prompts: string[] = [];
  return {
    fake,
    lines,
    prompts,
    host: {
      bridge: fake.bridge,
      status: (text: string) => lines.push(text),
      prompt: (message: string) => {
        prompts.push(message);
        return typed;
      },
    },
  };
}

const failing = () => {
  throw "没有可用的文件选择器";
};

describe("picker routine", () => {
  it("opens the system picker with the request's options", async () => {
    const { host: h, fake, lines } = host("/data/库");
    const request: PickRequest = { kind: "folder", title: "选择视频库要存放的位置", label: "选择视频库位置", defaultPath: "/data" };
    expect(await pickPaths(h, request)).toEqual(["/data/库"]);
    expect(fake.callsOf("plugin:dialog|open")).toEqual([
      { options: { title: "选择视频库要存放的位置", defaultPath: "/data", directory: true, multiple: false, filters: undefined } },
    ]);
    expect(lines).toEqual(["选择视频库位置..."]);
  });

  it("says a cancelled picker was cancelled", async () => {
    const { host: h, lines } = host(null);
    expect(await pickPaths(h, { kind: "file", title: "打开 Movuna 文件" })).toBeNull();
    expect(lines).toEqual(["打开 Movuna 文件...", "已取消：打开 Movuna 文件"]);
  });

  const rows: Array<{ name: string; kind: PickRequest["kind"]; typed: string | null; expected: string[] | null; hint: string; last: string }> = [
    {
      name: "several typed files",
      kind: "files",
      typed: " /a.mp4 ; ;/b.mp4;/a.mp4 ",
      expected: ["/a.mp4", "/b.mp4"],
      hint: "可以手动输入路径继续。多个文件请用英文分号 ; 分隔。",
      last: "已手动输入路径：导入本地视频",
    },
    {
      name: "a typed folder keeps the first path",
      kind: "folder",
      typed: "/x;/y",
      expected: ["/x"],
      hint: "可以手动输入路径继续。多个文件请用英文分号 ; 分隔。",
      last: "已手动输入路径：导入本地视频",
    },
    {
      name: "a typed save path",
      kind: "save",
      typed: "/out/副本.mvlb",
      expected: ["/out/副本.mvlb"],
      hint: "可以手动输入目标文件路径继续。",
      last: "已手动输入路径：导入本地视频",
    },
    {
      name: "nothing typed",
      kind: "files",
      typed: "  ;  ",
      expected: null,
      hint: "可以手动输入路径继续。多个文件请用英文分号 ; 分隔。",
      last: "导入本地视频失败：没有可用的文件选择器",
    },
    {
      name: "the prompt dismissed",
      kind: "file",
      typed: null,
      expected: null,
      hint: "可以手动输入路径继续。多个文件请用英文分号 ; 分隔。",
      last: "导入本地视频失败：没有可用的文件选择器",
    },
  ];
  for (const row of rows) {
    it(`falls back to a typed path when the picker fails: ${row.name}`, async () => {
      const { host: h, lines, prompts } = host(failing, row.typed);
      expect(await pickPaths(h, { kind: row.kind, title: "导入本地视频" })).toEqual(row.expected);
      expect(prompts).toEqual([`导入本地视频失败：没有可用的文件选择器\n\n${row.hint}`]);
      expect(lines.slice(-1)[0]).toBe(row.last);
    });
  }

  it("splits typed paths at semicolons", () => {
    expect(splitTypedPaths("a; b ;;a;c")).toEqual(["a", "b", "c"]);
  });
});
