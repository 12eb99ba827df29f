// Files brought in through the page: dropped (files and whole folders), pasted (an image) or
// picked with the attach button. Each is stored on the server and named in the message as a
// reference ("@path", quoted when it holds a blank).
import { uploadFile, uploadFolder } from './api.js';
import { writtenReference } from './mentions.js';

// Most files one dropped folder may bring in, so a drop of a home folder does not upload it all.
export const MAX_FOLDER_FILES = 500;

function readEntries(reader) {
  return new Promise((resolve, reject) => reader.readEntries(resolve, reject));
}

function fileOf(entry) {
  return new Promise((resolve, reject) => entry.file(resolve, reject));
}

// The files below a dropped folder with their folder inside it ("sub/deeper"), at most limit.
async function folderFiles(dir, prefix = '', out = [], limit = MAX_FOLDER_FILES) {
  const reader = dir.createReader();
  for (;;) {
    const batch = await readEntries(reader); // a reader gives its entries in batches
    if (!batch.length) return out;
    for (const entry of batch) {
      if (out.length >= limit) return out;
      if (entry.isDirectory) await folderFiles(entry, `${prefix}${entry.name}/`, out, limit);
      else if (entry.isFile) out.push({ file: await fileOf(entry), folder: prefix.replace(/\/$/, '') });
    }
  }
}

// What a drop brings: [{kind: 'file', file}] and [{kind: 'folder', name, files: [{file, folder}]}].
export async function droppedItems(dataTransfer) {
  const items = [];
  const entries = [...(dataTransfer.items ?? [])]
    .filter((item) => item.kind === 'file')
    .map((item) => ({ entry: item.webkitGetAsEntry?.(), file: item.getAsFile() }));
  if (!entries.length) {
    return [...(dataTransfer.files ?? [])].map((file) => ({ kind: 'file', file }));
  }
  for (const { entry, file } of entries) {
    if (entry?.isDirectory) items.push({ kind: 'folder', name: entry.name, files: await folderFiles(entry) });
    else if (file) items.push({ kind: 'file', file });
  }
  return items;
}

// A name for a pasted image, which the clipboard gives as "image.png" at best.
export function pastedName(file, now = new Date()) {
  const ext = (/^image\/(\w+)/.exec(file.type)?.[1] ?? 'png').replace('jpeg', 'jpg');
  const stamp = now.toISOString().slice(0, 19).replace(/[:T]/g, '-');
  return `pasted-${stamp}.${ext}`;
}

// Uploads the items and returns the references that name them, in order. onProgress(done,
// total) after each file. A failure stops the rest and is thrown.
export async function uploadItems(items, settings, onProgress = () => {}) {
  const total = items.reduce((n, i) => n + (i.kind === 'folder' ? i.files.length : 1), 0);
  let done = 0;
  const references = [];
  for (const item of items) {
    if (item.kind === 'file') {
      const stored = await uploadFile(item.file, { name: item.name ?? item.file.name }, settings);
      onProgress(++done, total);
      references.push(writtenReference(stored.path, false).text.trimEnd());
      continue;
    }
    const folder = await uploadFolder(item.name, settings);
    for (const { file, folder: sub } of item.files) {
      await uploadFile(file, { folder: sub ? `${folder.name}/${sub}` : folder.name }, settings);
      onProgress(++done, total);
    }
    references.push(writtenReference(`${folder.path}/`, true).text);
  }
  return references;
}
