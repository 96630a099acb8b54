// What the terminal store needs of a terminal widget. The terminal screen's module makes them
// with xterm.js, loaded with the first terminal; the tests make recording ones.

export interface TermWidget {
  readonly cols: number;
  readonly rows: number;
  write(data: string): void;
  onData(cb: (data: string) => void): void;
  onResize(cb: (size: { cols: number; rows: number }) => void): void;
  onKey(filter: (e: KeyboardEvent) => boolean): void;
  hasSelection(): boolean;
  getSelection(): string;
  open(el: HTMLElement): void;
  fit(): void;
  focus(): void;
  paste(text: string): void;
  selectAll(): void;
  clear(): void;
  dispose(): void;
}

export type WidgetFactory = () => Promise<TermWidget>;
