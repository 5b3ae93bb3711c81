import { act, fireEvent, render, screen } from "@testing-library/react";
import { Dialog, Notice, useNotice } from "../ui";

describe("dialog", () => {
  it.each([
    ["with onClose", true],
    ["without onClose", false],
  ])("%s: closes by its × and a click beside it only when it may be dismissed", (_, dismissable) => {
    const onClose = vi.fn();
    render(
      <Dialog label="测试" title="标题" onClose={dismissable ? onClose : undefined} actions={<button>好</button>}>
        <p>内容</p>
      </Dialog>,
    );
    const dialog = screen.getByRole("dialog", { name: "测试" });
    fireEvent.click(screen.getByText("内容"));
    fireEvent.click(screen.getByText("好"));
    expect(onClose).not.toHaveBeenCalled();

    fireEvent.click(dialog.parentElement!);
    expect(onClose).toHaveBeenCalledTimes(dismissable ? 1 : 0);
    expect(screen.queryByLabelText("关闭对话框") !== null).toBe(dismissable);
    if (dismissable) {
      fireEvent.click(screen.getByLabelText("关闭对话框"));
      expect(onClose).toHaveBeenCalledTimes(2);
    }
  });
});

function Timed() {
  const { notice, show, clear } = useNotice();
  return (
    <>
      <button onClick={() => show("info", "第一条", 1000)}>first</button>
      <button onClick={() => show("success", "<b>第二条</b>", 3000)}>second</button>
      <Notice notice={notice} role="status" onClose={clear} />
    </>
  );
}

describe("notice", () => {
  afterEach(() => vi.useRealTimers());

  it("a newer notice replaces the older one and outlives the older one's time", () => {
    vi.useFakeTimers();
    render(<Timed />);
    fireEvent.click(screen.getByText("first"));
    expect(screen.getByRole("status").textContent).toContain("第一条");
    fireEvent.click(screen.getByText("second"));
    act(() => vi.advanceTimersByTime(1500));
    const shown = screen.getByRole("status");
    expect(shown.textContent).toContain("<b>第二条</b>");
    expect(shown.querySelector("b")).toBeNull();
    act(() => vi.advanceTimersByTime(1500));
    expect(screen.queryByRole("status")).toBeNull();
  });

  it("a floating one is drawn at the end of the document, past the page and its open dialog", () => {
    const { container } = render(
      <div className="page">
        <Dialog label="测试" title="标题" actions={<button>好</button>} />
        <Notice notice={{ kind: "error", text: "失败了" }} role="alert" floating />
        <Notice notice={{ kind: "info", text: "页内" }} />
      </div>,
    );
    const toast = screen.getByRole("alert");
    expect(toast.parentElement).toBe(document.body);
    expect(container.contains(screen.getByRole("dialog"))).toBe(true);
    expect(container.contains(screen.getByText("页内"))).toBe(true);
  });

  it("closes by its × and by a click on it", () => {
    render(<Timed />);
    fireEvent.click(screen.getByText("first"));
    fireEvent.click(screen.getByLabelText("关闭提示"));
    expect(screen.queryByRole("status")).toBeNull();
    fireEvent.click(screen.getByText("second"));
    fireEvent.click(screen.getByText("<b>第二条</b>"));
    expect(screen.queryByRole("status")).toBeNull();
  });
});
