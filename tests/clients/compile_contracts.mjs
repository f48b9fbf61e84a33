// Compiles contracts/*.sol with the pinned solc and writes contracts/<Name>.json (abi and
// bytecode), which are checked in so that tests never compile.
//   node compile_contracts.mjs
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import solc from 'solc';

const folder = path.join(path.dirname(fileURLToPath(import.meta.url)), 'contracts');
const names = fs.readdirSync(folder).filter((f) => f.endsWith('.sol')).sort();
const input = {
  language: 'Solidity',
  sources: Object.fromEntries(names.map((f) => [f, { content: fs.readFileSync(path.join(folder, f), 'utf8') }])),
  settings: {
    evmVersion: 'cancun',
    optimizer: { enabled: true, runs: 200 },
    outputSelection: { '*': { '*': ['abi', 'evm.bytecode.object'] } },
  },
};
const output = JSON.parse(solc.compile(JSON.stringify(input)));
const errors = (output.errors || []).filter((e) => e.severity === 'error');
if (errors.length > 0) {
  for (const e of errors) console.error(e.formattedMessage);
  process.exit(1);
}
for (const [file, contracts] of Object.entries(output.contracts)) {
  for (const [name, c] of Object.entries(contracts)) {
    const out = { contract: name, source: file, compiler: solc.version(), evmVersion: 'cancun', abi: c.abi, bytecode: '0x' + c.evm.bytecode.object };
    fs.writeFileSync(path.join(folder, `${name}.json`), JSON.stringify(out, null, 2) + '\n');
    console.log(`${name}: ${c.evm.bytecode.object.length / 2} bytes`);
  }
}
