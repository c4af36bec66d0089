// Known answers from independent implementations, for the engine's cipher tests: one line per
// case, "algorithm key nonce ad plaintext sealed" in hex (sealed = ciphertext followed by tag).
// Inputs are patterned bytes so that every block boundary of every algorithm is crossed.
import sodiumModule from 'libsodium-wrappers';
import { Ascon } from 'ascon-js';
import CryptoJS from 'crypto-js';
import { chacha8, _poly1305_aead } from '@noble/ciphers/chacha.js';

await sodiumModule.ready;
const sodium = sodiumModule;

const hex = (b) => Buffer.from(b).toString('hex');
const pattern = (n, m, a) => Uint8Array.from({ length: n }, (_, i) => (i * m + a) & 255);
const lengths = [0, 1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 200, 1000];
const adLengths = [0, 1, 8, 16, 17, 33];

// Rabbit from crypto-js, as a key stream: offset in bytes.
function rabbitStream(key, iv, n) {
  const words = (b) => CryptoJS.lib.WordArray.create(b);
  const zeros = CryptoJS.lib.WordArray.create(new Uint8Array(n));
  const enc = CryptoJS.Rabbit.encrypt(zeros, words(key), { iv: words(iv) }).ciphertext;
  const out = new Uint8Array(n);
  for (let i = 0; i < n; ++i) out[i] = (enc.words[i >>> 2] >>> (24 - (i % 4) * 8)) & 255;
  return out;
}
// The xor-stream shape of the Poly1305 AEAD helper: counter 0 is byte 0 of the key stream (the
// one-time key), counter 1 is byte 32 (the payload).
function rabbitXor(key, nonce, data, output, counter = 0) {
  const skip = counter ? 32 : 0;
  const ks = rabbitStream(key, nonce, skip + data.length).subarray(skip);
  const out = output || new Uint8Array(data.length);
  for (let i = 0; i < data.length; ++i) out[i] = data[i] ^ ks[i];
  return out;
}
// HChaCha with 8 rounds from one raw ChaCha8 block: the block is the permuted state plus the
// input state, so subtracting the input gives the words HChaCha takes.
function hchacha8(key, input) {
  const block = chacha8(key, input.subarray(4), new Uint8Array(64), undefined,
                        new DataView(input.buffer, input.byteOffset).getUint32(0, true));
  const bw = new DataView(block.buffer);
  const iw = new DataView(input.buffer, input.byteOffset);
  const sigma = [0x61707865, 0x3320646e, 0x79622d32, 0x6b206574];
  const out = new Uint8Array(32);
  const ow = new DataView(out.buffer);
  for (let i = 0; i < 4; ++i) {
    ow.setUint32(4 * i, (bw.getUint32(4 * i, true) - sigma[i]) >>> 0, true);
    ow.setUint32(16 + 4 * i, (bw.getUint32(48 + 4 * i, true) - iw.getUint32(4 * i, true)) >>> 0, true);
  }
  return out;
}
const chacha8Poly = _poly1305_aead(chacha8);
const rabbitPoly = _poly1305_aead(rabbitXor);

const algs = {
  // AEGIS with the 32-byte tag of libsodium.
  'aegis128l-t32': [16, 16, (k, n, a, p) => sodium.crypto_aead_aegis128l_encrypt(p, a, null, n, k)],
  'aegis256-t32': [32, 32, (k, n, a, p) => sodium.crypto_aead_aegis256_encrypt(p, a, null, n, k)],
  ascon128: [16, 16, (k, n, a, p) => Ascon.encrypt(k, n, p, { associatedData: a, variant: 'Ascon-128' })],
  ascon128a: [16, 16, (k, n, a, p) => Ascon.encrypt(k, n, p, { associatedData: a, variant: 'Ascon-128a' })],
  'rabbit128-poly1305': [16, 8, (k, n, a, p) => rabbitPoly(k, n, a).encrypt(p)],
  'chacha8-poly1305': [32, 12, (k, n, a, p) => chacha8Poly(k, n, a).encrypt(p)],
  'xchacha8-poly1305': [32, 24, (k, n, a, p) => {
    const sub = hchacha8(k, n.subarray(0, 16));
    const inner = new Uint8Array(12);
    inner.set(n.subarray(16), 4);
    return chacha8Poly(sub, inner, a).encrypt(p);
  }],
};

const lines = [];
for (const [name, [kl, nl, seal]] of Object.entries(algs)) {
  let c = 0;
  for (const pl of lengths) {
    const al = adLengths[c++ % adLengths.length];
    const key = pattern(kl, 7, pl + 1), nonce = pattern(nl, 13, pl + 5);
    const ad = pattern(al, 3, 11), pt = pattern(pl, 31, 7);
    lines.push([name, hex(key), hex(nonce), hex(ad), hex(pt), hex(seal(key, nonce, ad, pt))]
      .map((s) => s || '-').join(' '));
  }
}
// Rabbit's key stream alone, with and without an IV.
for (const [key, iv] of [[new Uint8Array(16), new Uint8Array(8)], [pattern(16, 5, 9), pattern(8, 11, 2)]]) {
  lines.push(['rabbit-stream', hex(key), hex(iv), '-', '-', hex(rabbitStream(key, iv, 48))].join(' '));
}
console.log(lines.join('\n'));
