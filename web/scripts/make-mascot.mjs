// Draws the page's mascot (a purple blob holding a download arrow) into public/mascot.png.
// Run it again after changing the drawing: node scripts/make-mascot.mjs
import { writeFileSync } from 'node:fs';
import { deflateSync } from 'node:zlib';

const SIZE = 128;
const SAMPLES = 4; // per axis, for smooth edges

const hex = (h) => [parseInt(h.slice(1, 3), 16), parseInt(h.slice(3, 5), 16), parseInt(h.slice(5, 7), 16), 255];
const BLACK = hex('#000000');
const WHITE = hex('#ffffff');
const PURPLE = hex('#7c3aed');
const YELLOW = hex('#facc15');
const PINK = hex('#f9a8d4');

const circle = (cx, cy, r) => (x, y) => (x - cx) ** 2 + (y - cy) ** 2 <= r * r;
const ellipse = (cx, cy, rx, ry) => (x, y) => ((x - cx) / rx) ** 2 + ((y - cy) / ry) ** 2 <= 1;
const rect = (x0, y0, x1, y1) => (x, y) => x >= x0 && x <= x1 && y >= y0 && y <= y1;
const union =
  (...shapes) =>
  (x, y) =>
    shapes.some((s) => s(x, y));
// A convex polygon, points in clockwise order (y down).
const polygon = (points) => (x, y) =>
  points.every(([ax, ay], i) => {
    const [bx, by] = points[(i + 1) % points.length];
    return (bx - ax) * (y - ay) - (by - ay) * (x - ax) >= 0;
  });
// A ring segment: the lower half of a circle's outline, for the smile.
const smile = (cx, cy, r, width) => (x, y) => {
  const d = Math.hypot(x - cx, y - cy);
  return y > cy && Math.abs(d - r) <= width / 2;
};

// Grows a shape by a distance (sampled), for black outlines around filled shapes.
const grow = (shape, by) => {
  const ring = [];
  for (let i = 0; i < 16; i++)
    ring.push([Math.cos((i / 16) * 2 * Math.PI) * by, Math.sin((i / 16) * 2 * Math.PI) * by]);
  return (x, y) => shape(x, y) || ring.some(([dx, dy]) => shape(x + dx, y + dy));
};

const body = ellipse(64, 70, 46, 42);
const arrow = union(
  rect(57, 74, 71, 88),
  polygon([
    [46, 86],
    [82, 86],
    [64, 104],
  ]),
);
const eyeL = circle(47, 52, 9);
const eyeR = circle(81, 52, 9);

// Painted in order; later layers cover earlier ones.
const layers = [
  [grow(ellipse(70, 76, 46, 42), 4), BLACK], // hard shadow
  [grow(body, 4), BLACK],
  [body, PURPLE],
  [ellipse(30, 70, 6, 4), PINK],
  [ellipse(98, 70, 6, 4), PINK],
  [grow(eyeL, 3), BLACK],
  [grow(eyeR, 3), BLACK],
  [eyeL, WHITE],
  [eyeR, WHITE],
  [circle(49, 54, 4.5), BLACK],
  [circle(83, 54, 4.5), BLACK],
  [circle(50.5, 52, 1.5), WHITE],
  [circle(84.5, 52, 1.5), WHITE],
  [smile(64, 58, 7, 3.5), BLACK],
  [grow(arrow, 3.5), BLACK],
  [arrow, YELLOW],
];

const pixels = Buffer.alloc(SIZE * SIZE * 4);
for (let py = 0; py < SIZE; py++) {
  for (let px = 0; px < SIZE; px++) {
    const sum = [0, 0, 0, 0];
    for (let sy = 0; sy < SAMPLES; sy++) {
      for (let sx = 0; sx < SAMPLES; sx++) {
        const x = px + (sx + 0.5) / SAMPLES;
        const y = py + (sy + 0.5) / SAMPLES;
        let color = null;
        for (const [shape, c] of layers) if (shape(x, y)) color = c;
        if (color) for (let k = 0; k < 4; k++) sum[k] += k < 3 ? color[k] * color[3] : color[3];
      }
    }
    const n = SAMPLES * SAMPLES;
    const alpha = sum[3] / n;
    const o = (py * SIZE + px) * 4;
    for (let k = 0; k < 3; k++) pixels[o + k] = alpha > 0 ? Math.round(sum[k] / sum[3]) : 0;
    pixels[o + 3] = Math.round(alpha);
  }
}

// PNG: signature, IHDR, one IDAT of filter-0 scan lines, IEND.
const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
const crc32 = (buf) => {
  let c = 0xffffffff;
  for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
};
const chunk = (type, data) => {
  const out = Buffer.alloc(12 + data.length);
  out.writeUInt32BE(data.length, 0);
  out.write(type, 4, 'ascii');
  data.copy(out, 8);
  out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length);
  return out;
};
const header = Buffer.alloc(13);
header.writeUInt32BE(SIZE, 0);
header.writeUInt32BE(SIZE, 4);
header[8] = 8; // bits per channel
header[9] = 6; // RGBA
const raw = Buffer.alloc(SIZE * (SIZE * 4 + 1));
for (let y = 0; y < SIZE; y++) pixels.copy(raw, y * (SIZE * 4 + 1) + 1, y * SIZE * 4, (y + 1) * SIZE * 4);

const png = Buffer.concat([
  Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
  chunk('IHDR', header),
  chunk('IDAT', deflateSync(raw, { level: 9 })),
  chunk('IEND', Buffer.alloc(0)),
]);
writeFileSync(new URL('../public/mascot.png', import.meta.url), png);
console.log(`public/mascot.png: ${png.length} bytes`);
