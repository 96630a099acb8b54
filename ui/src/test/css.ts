// The theme's stylesheets in the test page, and the value the cascade gives a property of an
// element. jsdom's own computed style takes the last matching rule whatever its specificity, so
// that a rule losing to a more specific one would pass unseen; this follows the cascade: an
// inline style, then !important, then the highest specificity, then the later rule.
import theme from "../styles.css?raw";
import envPage from "../screens/env/env.css?raw";

export function installTheme(): () => void {
  const style = document.createElement("style");
  style.textContent = `${theme}\n${envPage}`;
  document.head.append(style);
  return () => style.remove();
}

type Specificity = [number, number, number];

// Ids, then classes, attributes and pseudo-classes, then types and pseudo-elements; :not() and
// :is() count as their argument, :where() as nothing.
export function specificity(selector: string): Specificity {
  const out: Specificity = [0, 0, 0];
  let rest = selector;
  for (;;) {
    const m = /:(not|is|where)\(([^()]*)\)/.exec(rest);
    if (!m) break;
    if (m[1] !== "where") {
      const inner = m[2].split(",").map(specificity).reduce((a, b) => (compare(a, b) >= 0 ? a : b));
      for (let i = 0; i < 3; i++) out[i] += inner[i];
    }
    rest = rest.slice(0, m.index) + rest.slice(m.index + m[0].length);
  }
  rest = rest.replace(/\[[^\]]*\]/g, () => {
    out[1]++;
    return " ";
  });
  out[0] += (rest.match(/#[\w-]+/g) ?? []).length;
  out[2] += (rest.match(/::[\w-]+/g) ?? []).length;
  rest = rest.replace(/::[\w-]+/g, " ");
  out[1] += (rest.match(/\.[\w-]+|:[\w-]+/g) ?? []).length;
  rest = rest.replace(/#[\w-]+|\.[\w-]+|:[\w-]+/g, " ");
  out[2] += (rest.match(/(^|[\s>+~])[a-zA-Z][\w-]*/g) ?? []).length;
  return out;
}

function compare(a: Specificity, b: Specificity): number {
  return a[0] - b[0] || a[1] - b[1] || a[2] - b[2];
}

function matches(el: Element, selector: string): boolean {
  try {
    return el.matches(selector);
  } catch {
    return false; // a pseudo-element or a selector jsdom doesn't know matches no element
  }
}

// jsdom keeps the flex shorthand whole: its longhands are read from it here.
const FLEX_PARTS = ["flex-grow", "flex-shrink", "flex-basis"];
function declared(style: CSSStyleDeclaration, property: string): string {
  const own = style.getPropertyValue(property);
  const part = FLEX_PARTS.indexOf(property);
  if (own !== "" || part < 0) return own;
  const flex = style.getPropertyValue("flex").trim();
  if (flex === "") return "";
  const words = flex === "none" ? ["0", "0", "auto"] : flex === "auto" ? ["1", "1", "auto"] : flex.split(/\s+/);
  if (words.length === 1) return /^[\d.]+$/.test(words[0]) ? [words[0], "1", "0%"][part] : ["1", "1", words[0]][part];
  return [words[0], words[1] ?? "1", words[2] ?? "0%"][part];
}

// `pseudo` ("::placeholder") asks for the element's pseudo-element: only the rules written for
// it count, matched by the rest of their selector.
export function cascaded(el: Element, property: string, pseudo = ""): string {
  const inline = pseudo ? "" : (el as HTMLElement).style?.getPropertyValue(property);
  let best: { important: boolean; spec: Specificity; value: string } | null = null;
  for (const sheet of Array.from(document.styleSheets)) {
    for (const rule of Array.from(sheet.cssRules)) {
      if (!(rule instanceof CSSStyleRule)) continue;
      const value = declared(rule.style, property);
      if (value === "") continue;
      const important = rule.style.getPropertyPriority(property) === "important";
      for (const selector of rule.selectorText.split(",").map((s) => s.trim())) {
        if (pseudo && !selector.endsWith(pseudo)) continue;
        const own = pseudo ? selector.slice(0, -pseudo.length) : selector;
        if (!matches(el, own === "" || /[\s>+~]$/.test(own) ? `${own}*` : own)) continue;
        const spec = specificity(selector);
        // Later rules win ties, so a later equal one replaces the one before.
        if (!best || (important && !best.important) || (important === best.important && compare(spec, best.spec) >= 0)) {
          best = { important, spec, value };
        }
      }
    }
  }
  if (inline && !best?.important) return inline;
  return best?.value ?? "";
}
