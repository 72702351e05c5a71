// Baseline of bench/local_embeddings: HuggingFace's tokenizers library (npm
// package "tokenizers") encoding the same texts in one encodeBatch call.
// Prints the median milliseconds of N runs after one warm-up run.
//   node tokenizer_reference.js TOKENIZER_JSON CORPUS_JSON N
'use strict';
const fs = require('fs');
const { Tokenizer } = require('tokenizers');

async function main() {
  const [tokenizerFile, corpusFile, runs] = process.argv.slice(2);
  const tokenizer = Tokenizer.fromFile(tokenizerFile);
  const texts = JSON.parse(fs.readFileSync(corpusFile, 'utf8'));
  await tokenizer.encodeBatch(texts);
  const times = [];
  for (let i = 0; i < Number(runs); ++i) {
    const start = process.hrtime.bigint();
    await tokenizer.encodeBatch(texts);
    times.push(Number(process.hrtime.bigint() - start) / 1e6);
  }
  times.sort((a, b) => a - b);
  console.log(times[Math.floor(times.length / 2)].toFixed(3));
}

main().catch((e) => { console.error(e); process.exit(1); });
