// An independent Ultra HDR writer and reader and a set of real HDR panoramas for the tests and
// benchmarks of the HDR import (never shipped). Commands:
//   write-ultrahdr <in.exr> <out.jpg> [quality]  encodes an OpenEXR image as an Ultra HDR JPEG
//   extract-panoramas <folder>                    writes the package's panoramas as <name>.exr
//   time-read <file.jpg> <repeats>                prints the median milliseconds of one
//                                                 readJpegGainMap decode and reconstruction
// Exit status 0 on success, 1 with a message on standard error otherwise.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { encodeGainMap, readExr, readJpegGainMap, writeJpegGainMap } from 'hdrify';

const here = path.dirname(fileURLToPath(import.meta.url));

function fail(message) {
  process.stderr.write(`hdr-oracle: ${message}\n`);
  process.exit(1);
}

function writeUltraHdr(input, output, quality) {
  const image = readExr(new Uint8Array(fs.readFileSync(input)));
  const encoding = encodeGainMap(image, { toneMapping: 'reinhard' });
  fs.writeFileSync(output, writeJpegGainMap(encoding, { quality: Number(quality ?? 95), format: 'ultrahdr' }));
}

function extractPanoramas(folder) {
  const source = path.join(here, 'node_modules', '@pmndrs', 'assets', 'hdri');
  fs.mkdirSync(folder, { recursive: true });
  const names = [];
  for (const file of fs.readdirSync(source).sort()) {
    if (!file.endsWith('.exr.js')) continue;
    const text = fs.readFileSync(path.join(source, file), 'utf8');
    const match = /base64,([A-Za-z0-9+/=]+)/.exec(text);
    if (!match) fail(`${file} holds no base64 data`);
    const name = file.slice(0, -'.exr.js'.length);
    fs.writeFileSync(path.join(folder, `${name}.exr`), Buffer.from(match[1], 'base64'));
    names.push(name);
  }
  process.stdout.write(`${names.join('\n')}\n`);
}

function timeRead(file, repeats) {
  const bytes = new Uint8Array(fs.readFileSync(file));
  const times = [];
  for (let i = 0; i < Math.max(1, Number(repeats)); ++i) {
    const start = process.hrtime.bigint();
    const image = readJpegGainMap(bytes);
    times.push(Number(process.hrtime.bigint() - start) / 1e6);
    if (!image || image.width <= 0) fail('readJpegGainMap returned no image');
  }
  times.sort((a, b) => a - b);
  process.stdout.write(`${times[Math.floor(times.length / 2)].toFixed(3)}\n`);
}

const [command, ...args] = process.argv.slice(2);
try {
  if (command === 'write-ultrahdr' && args.length >= 2) writeUltraHdr(args[0], args[1], args[2]);
  else if (command === 'extract-panoramas' && args.length === 1) extractPanoramas(args[0]);
  else if (command === 'time-read' && args.length === 2) timeRead(args[0], args[1]);
  else fail('usage: oracle.mjs write-ultrahdr IN.exr OUT.jpg [QUALITY] | extract-panoramas FOLDER | time-read FILE.jpg REPEATS');
} catch (error) {
  fail(String(error && error.stack ? error.stack : error));
}
