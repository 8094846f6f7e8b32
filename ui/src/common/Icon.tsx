import type { CSSProperties } from 'react';

/**
 * One glyph of the embedded rounded icon face, named by its ligature. The name is drawn by the
 * style sheet from `data-icon` rather than written as text, so it never joins the text of the
 * button or row around it (copied text, accessible names); with a label the glyph is an image.
 */
export function Icon({
  name,
  size = 20,
  filled = false,
  label,
  className,
  style,
}: {
  name: string;
  size?: number;
  filled?: boolean;
  label?: string;
  className?: string;
  style?: CSSProperties;
}) {
  return (
    <span
      className={`material-symbols-rounded${className ? ` ${className}` : ''}`}
      data-icon={name}
      data-filled={filled || undefined}
      style={{ fontSize: size, ...style }}
      {...(label ? { role: 'img', 'aria-label': label } : { 'aria-hidden': true })}
    />
  );
}

/** The product mark: a rounded tile with the letter, drawn, so it needs no image file. */
export function BrandMark({ size = 32, inverted = false }: { size?: number; inverted?: boolean }) {
  const tile = inverted ? '#ffffff' : '#212BFA';
  const letter = inverted ? '#212BFA' : '#ffffff';
  return (
    <svg width={size} height={size} viewBox="0 0 32 32" aria-hidden="true" focusable="false">
      <rect width="32" height="32" rx="9" fill={tile} />
      <path d="M11 8.5h11v3.6h-7v3.4h6v3.5h-6v4.5H11z" fill={letter} />
    </svg>
  );
}
