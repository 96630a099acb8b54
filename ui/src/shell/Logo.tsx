// The product's mark: three stacked bars, the top one lit.

export function LogoMark({ size = 16 }: { size?: number }) {
  const bars = [
    { y: 1.5, stroke: "#ece9e2" },
    { y: 6.25, stroke: "#8f8c86" },
    { y: 11, stroke: "#5e5c58" },
  ];
  return (
    <svg width={size} height={size} viewBox="0 0 16 16" aria-hidden="true" className="logo-mark">
      {bars.map((b) => (
        <rect key={b.y} x="1.5" y={b.y} width="13" height="3.5" rx="1.75" fill="none" stroke={b.stroke} strokeWidth="1.2" />
      ))}
      <circle cx="3.25" cy="3.25" r="0.9" fill="#45d483" />
    </svg>
  );
}
