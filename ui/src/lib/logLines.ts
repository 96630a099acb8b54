// Log lines as the page keeps them: a view reads a log from the core and follows its events, and
// the two overlap in any order (an event may come before the answer that holds its line, or after
// it). Every line carries its place in its log (`seq`, counted from 1 by the core), so a line is
// kept once, whatever way and order it came in. A line without a place is kept as it comes.

export const LOG_CAP = 2000;

export interface Placed {
  seq?: number;
}

const placeOf = (l: Placed) => (l.seq && l.seq > 0 ? l.seq : null);

// The newest `cap` lines.
const capped = <T>(list: T[], cap: number) => (list.length > cap ? list.slice(list.length - cap) : list);

// Adds a line that came by event: after the others when it is the newest (the usual case), in
// its place when it is older, not at all when the list has it already.
export function addLine<T extends Placed>(list: T[] | undefined, line: T, cap = LOG_CAP): T[] {
  const prev = list ?? [];
  const seq = placeOf(line);
  const last = prev.length > 0 ? placeOf(prev[prev.length - 1]) : null;
  if (seq === null || last === null || seq > last) return capped([...prev, line], cap);
  // Older than the newest line held (a late event, or an early one that the read overtook):
  // looked for from the end, where it usually is.
  let at = prev.length;
  while (at > 0) {
    const held = placeOf(prev[at - 1]);
    if (held === seq) return prev;
    if (held !== null && held < seq) break;
    at--;
  }
  return capped([...prev.slice(0, at), line, ...prev.slice(at)], cap);
}

// The lines read from the core together with the lines held (those that came by event before,
// while or after the read was answered), each once, in their order.
export function mergeLines<T extends Placed>(held: T[] | undefined, read: T[], cap = LOG_CAP): T[] {
  const bySeq = new Map<number, T>();
  const unplaced: T[] = [];
  for (const l of [...(held ?? []), ...read]) {
    const seq = placeOf(l);
    if (seq === null) unplaced.push(l);
    else bySeq.set(seq, l);
  }
  const placed = [...bySeq.entries()].sort((a, b) => a[0] - b[0]).map(([, l]) => l);
  return capped([...placed, ...unplaced], cap);
}
