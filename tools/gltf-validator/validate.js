// Runs the Khronos glTF validator over every file named on the command line in one process
// and prints one JSON array to standard output: per file, in argument order,
//   {"file": <path>, "errors": <count>, "codes": [<error code>...], "messages": [<text>...]}
// Only issues of severity 0 (errors) are listed. A file the validator cannot read at all
// counts as one error with the code "UNREADABLE". External resources (buffers, images) are
// read relative to the file's own folder; URIs with a scheme or an absolute path are refused.
// Exit status: 0 when every file was judged, 1 on a usage or internal failure.
'use strict';

const fs = require('fs');
const path = require('path');
const validator = require('gltf-validator');

function loadResource(folder, uri) {
  return new Promise((resolve, reject) => {
    const decoded = decodeURIComponent(uri);
    if (/^[a-zA-Z][a-zA-Z0-9+.-]*:/.test(decoded) || path.isAbsolute(decoded)) {
      reject(`refused resource URI ${uri}`);
      return;
    }
    fs.readFile(path.resolve(folder, decoded), (err, data) => {
      if (err) reject(err.toString());
      else resolve(new Uint8Array(data));
    });
  });
}

async function judge(file) {
  const bytes = new Uint8Array(fs.readFileSync(file));
  const folder = path.dirname(path.resolve(file));
  try {
    const report = await validator.validateBytes(bytes, {
      uri: path.basename(file),
      maxIssues: 0,
      writeTimestamp: false,
      externalResourceFunction: (uri) => loadResource(folder, uri),
    });
    const errors = report.issues.messages.filter((m) => m.severity === 0);
    return {
      file,
      errors: report.issues.numErrors,
      codes: errors.map((m) => m.code),
      messages: errors.map((m) => `${m.code}: ${m.message}${m.pointer ? ` (${m.pointer})` : ''}`),
    };
  } catch (failure) {
    const text = String(failure);
    return { file, errors: 1, codes: ['UNREADABLE'], messages: [`UNREADABLE: ${text}`] };
  }
}

async function main() {
  const files = process.argv.slice(2);
  if (files.length === 0) {
    process.stderr.write('usage: node validate.js FILE...\n');
    process.exit(1);
  }
  const reports = [];
  for (const file of files) reports.push(await judge(file));
  process.stdout.write(JSON.stringify(reports) + '\n');
}

main().catch((failure) => {
  process.stderr.write(`glTF validator failed: ${failure && failure.stack ? failure.stack : failure}\n`);
  process.exit(1);
});
