// Known-answer oracle of the AEAD tests: reads lines "ALG OP KEY NONCE AD MSG" (hex fields, "-"
// for empty) on standard input and prints one hex result per line ("FAIL" when opening fails).
// ALG is deoxysii or aez (AEZ with a 16-byte tag; an empty AD field means no AD string at all).
'use strict';
const readline = require('readline');
const { AEAD } = require('@oasisprotocol/deoxysii');
const aez = require('aez');

const hex = (s) => Buffer.from(s === '-' ? '' : s, 'hex');
const rl = readline.createInterface({ input: process.stdin });
const out = [];
rl.on('line', (line) => {
  const f = line.trim().split(/\s+/);
  if (f.length !== 6) return;
  const [alg, op, key, nonce, ad, msg] = [f[0], f[1], hex(f[2]), hex(f[3]), hex(f[4]), hex(f[5])];
  let r;
  try {
    if (alg === 'deoxysii') {
      const a = new AEAD(new Uint8Array(key));
      r = op === 'seal' ? a.encrypt(nonce, msg, ad) : a.decrypt(nonce, msg, ad);
    } else if (alg === 'aez') {
      const ads = ad.length ? [ad] : [];
      r = op === 'seal' ? aez.encrypt(key, nonce, ads, 16, msg) : aez.decrypt(key, nonce, ads, 16, msg);
    } else {
      throw new Error('unknown algorithm ' + alg);
    }
    out.push(r ? Buffer.from(r).toString('hex') || '-' : 'FAIL');
  } catch (e) {
    out.push('FAIL');
  }
});
rl.on('close', () => process.stdout.write(out.join('\n') + '\n'));
