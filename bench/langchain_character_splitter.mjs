// Baseline for bench/chunking_throughput: LangChain.js CharacterTextSplitter
// over the corpus that chunking_throughput writes, one splitText per document.
// Usage: node langchain_character_splitter.mjs <langchain-install-dir> <corpus> <doc-bytes> <chunk-size> <overlap> <runs>
// Prints one line: "base_ms <median> chunks <count>".
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";

const [installDir, corpusPath, docBytes, chunkSize, overlap, runs] = process.argv.slice(2);
const require = createRequire(path.join(path.resolve(installDir), "package.json"));
const { CharacterTextSplitter } = require("@langchain/textsplitters");

const corpus = readFileSync(corpusPath, "latin1");
const docs = [];
for (let at = 0; at < corpus.length; at += Number(docBytes)) docs.push(corpus.slice(at, at + Number(docBytes)));

// Quiet: merging warns on console for every split longer than the chunk size.
console.warn = () => {};
const splitter = new CharacterTextSplitter({ chunkSize: Number(chunkSize), chunkOverlap: Number(overlap) });

async function once() {
  const start = process.hrtime.bigint();
  let chunks = 0;
  for (const doc of docs) chunks += (await splitter.splitText(doc)).length;
  return { ms: Number(process.hrtime.bigint() - start) / 1e6, chunks };
}

await once();  // warm-up: JIT and allocation
const times = [];
let chunks = 0;
for (let i = 0; i < Number(runs); i++) {
  const run = await once();
  times.push(run.ms);
  chunks = run.chunks;
}
times.sort((a, b) => a - b);
console.log(`base_ms ${times[Math.floor(times.length / 2)].toFixed(1)} chunks ${chunks}`);
