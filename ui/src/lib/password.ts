// Random passwords for the set-up forms: one character of each set, the rest from all sets,
// shuffled, every choice drawn from the system's cryptographic generator.

const LOWER = "abcdefghijkmnpqrstuvwxyz";
const UPPER = "ABCDEFGHJKLMNPQRSTUVWXYZ";
const DIGITS = "23456789";
const SYMBOLS = "-_.!@";
const ALL = LOWER + UPPER + DIGITS + SYMBOLS;

export type RandomWords = (count: number) => Uint32Array;

const cryptoWords: RandomWords = (count) => crypto.getRandomValues(new Uint32Array(count));

export function generatePassword(length = 20, random: RandomWords = cryptoWords): string {
  const words = random(2 * length);
  const sets = [LOWER, UPPER, DIGITS, SYMBOLS];
  const chars: string[] = [];
  for (let i = 0; i < length; i++) {
    const set = i < sets.length ? sets[i] : ALL;
    chars.push(set[words[i] % set.length]);
  }
  for (let t = length - 1; t > 0; t--) {
    const j = words[length + t] % (t + 1);
    [chars[t], chars[j]] = [chars[j], chars[t]];
  }
  return chars.join("");
}
