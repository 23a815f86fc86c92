import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { DialogFooter, type DialogButtons } from "./Dialog";

afterEach(cleanup);

describe("DialogFooter", () => {
  it("draws the buttons in order, skips the absent ones and styles each kind", () => {
    const onClick = vi.fn();
    const buttons: DialogButtons = [
      { label: "取消", onClick },
      false,
      { label: "删除", onClick, kind: "danger", testId: "drop" },
      { label: "保存", onClick, kind: "primary", disabled: true },
    ];
    render(<DialogFooter buttons={buttons} />);
    const shown = screen.getAllByRole("button");
    expect(shown.map((b) => [b.textContent, b.className, (b as HTMLButtonElement).disabled])).toEqual([
      ["取消", "button", false],
      ["删除", "button button--danger", false],
      ["保存", "button button--primary", true],
    ]);
    expect(screen.getByTestId("drop").textContent).toBe("删除");
    fireEvent.click(shown[2]!);
    expect(onClick).not.toHaveBeenCalled();
    fireEvent.click(shown[0]!);
    expect(onClick).toHaveBeenCalledTimes(1);
  });

  it("keeps a button focused when its label changes", () => {
    const onClick = () => undefined;
    const { rerender } = render(<DialogFooter buttons={[{ label: "暂停", onClick }, { label: "完成", onClick }]} />);
    screen.getByRole("button", { name: "暂停" }).focus();
    rerender(<DialogFooter buttons={[{ label: "继续", onClick }, { label: "完成", onClick }]} />);
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "继续" }));
  });
});
