// Rasterises the logo mark (the same geometry as src/assets/tarvo-logo-master.svg, on a
// 512 unit grid) into the small PNG icons. Run by hand after changing the mark:
//   node scripts/draw-logo-png.mjs
// The PNGs are committed so that the build needs no image tool.
import { writeFileSync } from "node:fs";
import { deflateSync } from "node:zlib";

const colours = {
  plate: [0x11, 0x11, 0x13],
  rim: [0x29, 0x29, 0x2d],
  accent: [0x19, 0xd3, 0xc5],
  light: [0xf5, 0xf2, 0xed],
};

function insideRoundedRect(x, y, left, top, size, radius) {
  const right = left + size;
  const bottom = top + size;
  if (x < left || x > right || y < top || y > bottom) return false;
  const cx = Math.min(Math.max(x, left + radius), right - radius);
  const cy = Math.min(Math.max(y, top + radius), bottom - radius);
  return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2;
}

// Colour of one point of the mark in 512 unit space, or null outside it; later shapes paint over earlier ones.
function paint(x, y) {
  let colour = null;
  if (insideRoundedRect(x, y, 12, 12, 488, 116)) colour = colours.rim;
  if (insideRoundedRect(x, y, 20, 20, 472, 108)) colour = colours.plate;
  const d = Math.hypot(x - 256, y - 256);
  if (Math.abs(d - 150) <= 18) colour = colours.accent;
  if (d <= 68) colour = colours.accent;
  if (insideRoundedRect(x, y, 380, 94, 38, 9)) colour = colours.light;
  return colour;
}

function render(size) {
  const samples = 8;
  const scale = 512 / size;
  const rows = [];
  for (let py = 0; py < size; py += 1) {
    const row = Buffer.alloc(1 + size * 4);
    for (let px = 0; px < size; px += 1) {
      let r = 0, g = 0, b = 0, covered = 0;
      for (let sy = 0; sy < samples; sy += 1) {
        for (let sx = 0; sx < samples; sx += 1) {
          const c = paint((px + (sx + 0.5) / samples) * scale, (py + (sy + 0.5) / samples) * scale);
          if (c) { r += c[0]; g += c[1]; b += c[2]; covered += 1; }
        }
      }
      const o = 1 + px * 4;
      if (covered > 0) {
        row[o] = Math.round(r / covered);
        row[o + 1] = Math.round(g / covered);
        row[o + 2] = Math.round(b / covered);
        row[o + 3] = Math.round((covered / (samples * samples)) * 255);
      }
    }
    rows.push(row);
  }
  return encodePng(size, Buffer.concat(rows));
}

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(bytes) {
  let c = 0xffffffff;
  for (const byte of bytes) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([length, body, crc]);
}
function encodePng(size, raw) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header[8] = 8; // bit depth
  header[9] = 6; // RGBA
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", deflateSync(raw, { level: 9 })),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

const here = new URL("../src/assets/", import.meta.url);
writeFileSync(new URL("tarvo-logo-micro-16.png", here), render(16));
writeFileSync(new URL("tarvo-logo-compact-32.png", here), render(32));
