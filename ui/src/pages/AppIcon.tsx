// The program's icon (the same drawing as the tray's), inline so the page needs no asset request.
export default function AppIcon({ size }: { size: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 64 64" role="img" aria-label="Brelm Agent">
      <rect x="4" y="4" width="56" height="56" rx="12" fill="#2f6fed" />
      <path d="M20 16h16a10 10 0 0 1 0 20H20zM20 36h18a10 10 0 0 1 0 20H20z" fill="none" stroke="#fff" strokeWidth="6" />
    </svg>
  );
}
