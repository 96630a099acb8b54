// Dialogs are modal for the keyboard: where the focus goes when one opens, that Tab stays inside,
// that only the topmost one is live and answers Escape, and where the focus goes when it closes.
import { act, fireEvent, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { describe, expect, it } from "vitest";
import { RING_ATTR } from "./focus";
import { openLayers } from "./modal";
import { Button, Dialog, TextField } from "./widgets";

// A Tab as the browser takes it: the key goes to what has the focus, and unless a handler keeps
// it, the focus moves on to the next stop.
const tab = (shift = false) => act(() => userEvent.setup({ delay: null }).tab({ shift }));
const escape = () => fireEvent.keyDown(document.activeElement ?? document.body, { key: "Escape" });
const focused = () => document.activeElement as HTMLElement;
const dialogs = () => screen.queryAllByRole("dialog");
// A control's name: its label, else its accessible name, else its text.
const nameOf = (el: Element) => (el.id && document.querySelector(`label[for="${el.id}"]`)?.textContent) || el.getAttribute("aria-label") || el.textContent;

type Body = "field" | "primary" | "danger" | "nothing";

// A page with an opener button and a dialog whose content is chosen by the case.
function Page({ body, nested = false }: { body: Body; nested?: boolean }) {
  const [open, setOpen] = useState(false);
  const [inner, setInner] = useState(false);
  const footer =
    body === "primary" ? (
      <>
        <Button onClick={() => setOpen(false)}>Cancel</Button>
        <Button variant="primary">Save</Button>
      </>
    ) : body === "danger" ? (
      <>
        <Button variant="danger">Force stop</Button>
        <Button onClick={() => setOpen(false)}>Keep</Button>
        <Button variant="danger">Delete</Button>
      </>
    ) : body === "field" ? (
      <Button variant="primary">Save</Button>
    ) : undefined;
  return (
    <div>
      <button type="button">Before</button>
      <button type="button" onClick={() => setOpen(true)}>
        Open
      </button>
      <Dialog open={open} onClose={() => setOpen(false)} title="Outer" footer={footer}>
        {body === "field" && (
          <>
            <p>Text first</p>
            <TextField label="Name" disabled />
            <TextField label="Port" />
            <TextField label="Other" />
          </>
        )}
        {nested && (
          <button type="button" onClick={() => setInner(true)}>
            Inner
          </button>
        )}
      </Dialog>
      <Dialog open={inner} onClose={() => setInner(false)} title="Inner dialog" footer={<Button onClick={() => setInner(false)}>Close inner</Button>} />
    </div>
  );
}

function openWithKeyboard(body: Body, nested = false) {
  render(<Page body={body} nested={nested} />);
  const opener = screen.getByRole("button", { name: "Open" });
  opener.focus();
  fireEvent.click(opener);
  return opener;
}

describe("a dialog's focus", () => {
  it.each([
    ["its first enabled field", "field", "Port"],
    ["its primary button without a field", "primary", "Save"],
    ["the first footer button that isn't dangerous", "danger", "Keep"],
    ["its close button when it has nothing else", "nothing", "Close"],
  ] as const)("moves into %s when it opens", (_, body, name) => {
    openWithKeyboard(body);
    expect(nameOf(focused())).toBe(name);
    expect(screen.getByRole("dialog").contains(focused())).toBe(true);
  });

  // In the dialog: Close, Name (disabled, skipped), Port, Other, Save; the focus starts on Port.
  it.each([
    ["forwards", false, ["Other", "Save", "Close", "Port"]],
    ["backwards", true, ["Close", "Save", "Other", "Port"]],
  ])("cycles inside the dialog when tabbing %s, past either end", async (_, shift, order) => {
    openWithKeyboard("field");
    const dialog = screen.getByRole("dialog");
    const seen: (string | null)[] = [];
    for (let i = 0; i < 40; i++) {
      await tab(shift as boolean);
      expect(dialog.contains(focused())).toBe(true);
      seen.push(nameOf(focused()));
    }
    expect(seen).toEqual(Array.from({ length: 40 }, (_, i) => (order as string[])[i % 4]));
  });

  it("brings a focus that is outside back in at the first Tab", async () => {
    openWithKeyboard("primary");
    (document.activeElement as HTMLElement).blur();
    await tab();
    expect(nameOf(focused())).toBe("Close");
  });

  it("makes the page behind inert while open, and lifts only that when it closes", () => {
    const opener = openWithKeyboard("primary");
    const page = opener.closest("body > div")!;
    expect(page.hasAttribute("inert")).toBe(true);
    expect(screen.getByRole("dialog").closest("[inert]")).toBeNull();
    escape();
    expect(dialogs()).toHaveLength(0);
    expect(page.hasAttribute("inert")).toBe(false);
    expect(focused()).toBe(opener);
    expect(openLayers()).toHaveLength(0);
  });

  it("goes back to its opener after Escape, after the close button and after a footer button", () => {
    for (const close of [escape, () => fireEvent.click(screen.getByRole("button", { name: "Close" })), () => fireEvent.click(screen.getByRole("button", { name: "Cancel" }))]) {
      const opener = openWithKeyboard("primary");
      expect(focused()).not.toBe(opener);
      act(close);
      expect(dialogs()).toHaveLength(0);
      expect(focused()).toBe(opener);
      document.body.innerHTML = "";
    }
  });

  it("a dialog over a dialog: only the top one is live and answers Escape; the focus steps back one at a time", async () => {
    const opener = openWithKeyboard("nothing", true);
    const inner = screen.getByRole("button", { name: "Inner" });
    inner.focus();
    fireEvent.click(inner);
    const [outer, top] = screen.getAllByRole("dialog");
    expect(top.textContent).toContain("Inner dialog");
    expect(top.contains(focused())).toBe(true);
    expect(outer.closest("[inert]")).not.toBeNull();
    for (let i = 0; i < 5; i++) await tab();
    expect(top.contains(focused())).toBe(true);
    escape();
    expect(dialogs()).toHaveLength(1);
    expect(focused()).toBe(inner);
    expect(outer.closest("[inert]")).toBeNull();
    escape();
    expect(dialogs()).toHaveLength(0);
    expect(focused()).toBe(opener);
  });

  it("goes back to the element that had the focus before, when its opener went away meanwhile", () => {
    function Menu() {
      const [menu, setMenu] = useState(false);
      const [open, setOpen] = useState(false);
      return (
        <div>
          <button type="button" onClick={() => setMenu(true)}>
            Menu
          </button>
          {menu && (
            <button
              type="button"
              onClick={() => {
                setMenu(false);
                setOpen(true);
              }}
            >
              About
            </button>
          )}
          <Dialog open={open} onClose={() => setOpen(false)} title="About" footer={<Button onClick={() => setOpen(false)}>Done</Button>} />
        </div>
      );
    }
    render(<Menu />);
    const menu = screen.getByRole("button", { name: "Menu" });
    menu.focus();
    fireEvent.click(menu);
    const entry = screen.getByRole("button", { name: "About" });
    entry.focus();
    fireEvent.click(entry);
    expect(entry.isConnected).toBe(false);
    escape();
    expect(focused()).toBe(menu);
  });

  it("the Enter that opens a dialog is not taken by the dialog's first button as well", () => {
    let saved = 0;
    function Row() {
      const [open, setOpen] = useState(false);
      return (
        <div>
          <div role="button" tabIndex={0} onKeyDown={(e) => e.key === "Enter" && setOpen(true)}>
            Row
          </div>
          <Dialog open={open} onClose={() => setOpen(false)} title="Run" footer={<Button variant="primary" onClick={() => saved++}>Retry</Button>} />
        </div>
      );
    }
    render(<Row />);
    const row = screen.getByRole("button", { name: "Row" });
    row.focus();
    fireEvent.keyDown(row, { key: "Enter" });
    expect(nameOf(focused())).toBe("Retry");
    // The browser's keypress of that Enter goes to what has the focus now.
    const press = new KeyboardEvent("keypress", { key: "Enter", bubbles: true, cancelable: true });
    focused().dispatchEvent(press);
    expect(press.defaultPrevented).toBe(true);
    // The next Enter is the user's own.
    fireEvent.keyDown(focused(), { key: "Enter" });
    const next = new KeyboardEvent("keypress", { key: "Enter", bubbles: true, cancelable: true });
    focused().dispatchEvent(next);
    expect(next.defaultPrevented).toBe(false);
    expect(saved).toBe(0);
  });

  it("a focused button that is disabled meanwhile hands the focus to where the dialog's focus starts", async () => {
    function Checking() {
      const [busy, setBusy] = useState(false);
      return (
        <Dialog open onClose={() => {}} title="Check" footer={<><Button disabled={busy} onClick={() => setBusy(true)}>Check again</Button><Button>Close</Button></>}>
          <p>Checking</p>
        </Dialog>
      );
    }
    render(<Checking />);
    expect(nameOf(focused())).toBe("Check again");
    act(() => fireEvent.click(focused()));
    focused().blur(); // as the browser does with a focused control that is disabled
    await act(() => new Promise((r) => setTimeout(r, 0)));
    expect(nameOf(focused())).toBe("Close");
  });

  // However the focus comes to rest on the page's body while a dialog is open, it goes back into
  // the dialog: a press that gives it to nothing (the dialog's text), the opener's own handling
  // that ends after the dialog opened, the window coming back to the front.
  it.each([
    ["a press on the dialog's text", () => focused().blur()],
    ["the opener taking the focus back after the dialog opened", () => screen.getByRole("button", { name: "Open" }).focus()],
    ["the window coming back to the front", () => {
      focused().blur();
      window.dispatchEvent(new FocusEvent("focus"));
    }],
  ])("the focus never rests outside an open dialog: %s", async (_, lose) => {
    render(<Page body="primary" />);
    const opener = screen.getByRole("button", { name: "Open" });
    opener.focus();
    fireEvent.click(opener);
    lose();
    await act(() => new Promise((r) => setTimeout(r, 0)));
    expect(dialogs()[0].contains(focused())).toBe(true);
    // From there Tab goes on inside.
    await tab();
    expect(dialogs()[0].contains(focused())).toBe(true);
    escape();
    expect(focused()).toBe(opener);
  });
});

// WebKit draws the ring of keyboard focus only where its own Tab moved the focus: where the page
// moves it while the user works by keyboard, the element is marked to show the same ring.
describe("the ring of a focus the page moves", () => {
  const ringed = () => [...document.querySelectorAll(`[${RING_ATTR}]`)].map(nameOf);

  it("goes with the stop that a Tab past either end goes round to, and a pointer press takes it away", async () => {
    openWithKeyboard("field");
    await tab(); // Other, the browser's own move: no mark needed
    expect(ringed()).toEqual([]);
    await tab();
    await tab(); // past Save, round to Close
    expect(nameOf(focused())).toBe("Close");
    expect(ringed()).toEqual(["Close"]);
    await tab(); // on to Port: the mark stays with an element only while it has the focus
    expect(ringed()).toEqual([]);
    await tab(true); // back to Close, the browser's move
    expect(ringed()).toEqual([]);
    await tab(true); // back round to Save
    expect(nameOf(focused())).toBe("Save");
    expect(ringed()).toEqual(["Save"]);
    fireEvent.pointerDown(focused());
    expect(ringed()).toEqual([]);
  });

  it.each([
    ["a key", true],
    ["a pointer press", false],
  ])("is on a dialog's first stop when the dialog was opened by %s", (_, byKey) => {
    render(<Page body="primary" />);
    const opener = screen.getByRole("button", { name: "Open" });
    if (byKey) fireEvent.keyDown(opener, { key: "Enter" });
    else fireEvent.pointerDown(opener);
    opener.focus();
    fireEvent.click(opener);
    expect(nameOf(focused())).toBe("Save");
    expect(ringed()).toEqual(byKey ? ["Save"] : []);
  });
});

// A button disabled while its action runs loses the focus (WebKit puts it on the page's body,
// a dialog hands it on); the button gets it back when the action is over, as "Start all" gives
// it to "Stop all" in its place.
describe("a control disabled while it has the focus", () => {
  function Toggle({ inDialog }: { inDialog: boolean }) {
    const [running, setRunning] = useState(false);
    const [busy, setBusy] = useState(false);
    const finish = () => {
      setBusy(false);
      setRunning((r) => !r);
    };
    const button = (
      <>
        <Button disabled={busy} onClick={() => setBusy(true)}>
          {running ? "Stop all" : "Start all"}
        </Button>
        <button type="button" onClick={finish}>
          Answer
        </button>
        <button type="button">Elsewhere</button>
      </>
    );
    return inDialog ? <Dialog open onClose={() => {}} title="Service" footer={button} /> : <div>{button}</div>;
  }
  const finishFromOutside = () => act(() => screen.getByRole("button", { name: "Answer" }).click());

  it.each([
    ["on the page, where the focus fell to the body", false],
    ["in a dialog, which handed the focus on meanwhile", true],
  ])("gets the focus back once enabled again: %s", async (_, inDialog) => {
    render(<Toggle inDialog={inDialog} />);
    const start = screen.getByRole("button", { name: "Start all" });
    start.focus();
    fireEvent.keyDown(start, { key: "Enter" });
    // WebKit takes the focus off a control that is disabled (jsdom leaves it there): here it is
    // on the page's body as the button is disabled.
    start.blur();
    act(() => fireEvent.click(start));
    await act(() => new Promise((r) => setTimeout(r, 0)));
    expect(focused()).not.toBe(start);
    // The command's answer comes without a press (the test's button is clicked by script).
    await act(async () => screen.getByRole("button", { name: "Answer" }).click());
    await act(() => new Promise((r) => setTimeout(r, 0)));
    expect(nameOf(focused())).toBe("Stop all");
    expect(focused()).toBe(start); // the same element, its label changed
    expect(ringed()).toEqual(["Stop all"]);
  });

  it("leaves the focus where the user put it meanwhile", async () => {
    render(<Toggle inDialog={false} />);
    const start = screen.getByRole("button", { name: "Start all" });
    start.focus();
    start.blur();
    act(() => fireEvent.click(start));
    await act(() => new Promise((r) => setTimeout(r, 0)));
    screen.getByRole("button", { name: "Elsewhere" }).focus();
    finishFromOutside();
    await act(() => new Promise((r) => setTimeout(r, 0)));
    expect(nameOf(focused())).toBe("Elsewhere");
  });
  const ringed = () => [...document.querySelectorAll(`[${RING_ATTR}]`)].map(nameOf);
});

// What opened a dialog may have its tooltip drawn by the window: each dialog that opens asks the
// window to put it away (a nested one too); outside the window nothing is asked.
describe("the tooltip of what opened a dialog", () => {
  it.each([
    { name: "in the window, each dialog that opens asks once", shell: true, nested: true, asked: 2 },
    { name: "in the window, one dialog", shell: true, nested: false, asked: 1 },
    { name: "outside the window nothing is asked", shell: false, nested: true, asked: 0 },
  ])("$name", async ({ shell, nested, asked }) => {
    const calls: string[] = [];
    if (shell) {
      window.__QUARVO__ = {
        invoke: (cmd: string) => {
          calls.push(cmd);
          return Promise.resolve(null);
        },
        listen: () => () => {},
      };
    }
    try {
      openWithKeyboard("primary", nested);
      if (nested) fireEvent.click(screen.getByRole("button", { name: "Inner" }));
      await act(() => new Promise((r) => setTimeout(r, 0)));
      expect(calls.filter((c) => c === "shell:window.hideTooltip").length).toBe(asked);
      expect(calls.filter((c) => c !== "shell:window.hideTooltip")).toEqual([]);
    } finally {
      delete window.__QUARVO__;
    }
  });
});
