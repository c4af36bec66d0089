// Known answers for the restls tests, computed from the protocol's definitions with an
// independent BLAKE3 (@noble/hashes). One line per case, fields separated by blanks, bytes in hex
// ("-" for none):
//   secret <password-hex> <secret>
//   hello <secret-password-hex> <key-share-body> <psk-body or -> <auth16>
//   mark <password-hex> <server-random> <mark16>
//   record <password-hex> <server-random> <c2s|s2c> <counter> <prefix> <command> <data> <padding> <record>
//   slots12 <password-hex> <x25519-point> <p256-point> <p384-point> <ticket> <session-id>
//   record12 <password-hex> <server-random> <c2s|s2c> <counter> <explicit-nonce> <command> <data> <padding> <record>
import { blake3 } from '@noble/hashes/blake3.js';

const hex = (b) => (b.length ? Buffer.from(b).toString('hex') : '-');
const pattern = (n, m, a) => Uint8Array.from({ length: n }, (_, i) => (i * m + a) & 255);
const utf8 = (s) => new TextEncoder().encode(s);
const cat = (...parts) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
};
const u16 = (v) => Uint8Array.of(v >> 8, v & 255);
const u64 = (v) => {
  const b = new Uint8Array(8);
  new DataView(b.buffer).setBigUint64(0, BigInt(v));
  return b;
};

const secretOf = (pw) => blake3(pw, { context: utf8('restls-traffic-key') });
const mac = (secret, data) => blake3(data, { key: secret });

// key_share body: client_shares<2..> of (group, key_exchange<1..2^16-1>).
const keyShareBody = (shares) => {
  const entries = cat(...shares.map(([g, kx]) => cat(u16(g), u16(kx.length), kx)));
  return cat(u16(entries.length), entries);
};
// pre_shared_key body: identities<7..> of (identity<1..>, age u32), then binders.
const pskBody = (ids) => {
  const list = cat(...ids.map((id) => cat(u16(id.length), id, Uint8Array.of(0, 0, 0, 9))));
  const binders = cat(Uint8Array.of(32), pattern(32, 1, 0));
  return cat(u16(list.length), list, u16(binders.length), binders);
};

const lines = [];
for (const pw of ['pw', '', 'a longer password with blanks']) {
  lines.push(['secret', hex(utf8(pw)), hex(secretOf(utf8(pw)))]);
}

const pw = utf8('restls-pw');
const secret = secretOf(pw);
const helloCases = [
  [[[0x001d, pattern(32, 3, 1)]], null],
  [[[0x0a0a, Uint8Array.of(0)], [0x001d, pattern(32, 5, 2)], [0x0017, pattern(65, 7, 4)]], null],
  [[[0x001d, pattern(32, 3, 9)]], [pattern(40, 11, 3), pattern(5, 1, 1)]],
];
for (const [shares, ids] of helloCases) {
  const material = cat(...shares.map(([g, kx]) => cat(u16(g), kx)), ...(ids || []));
  lines.push(['hello', hex(pw), hex(keyShareBody(shares)), ids ? hex(pskBody(ids)) : '-',
              hex(mac(secret, material).subarray(0, 16))]);
}

const random = pattern(32, 13, 7);
lines.push(['mark', hex(pw), hex(random), hex(mac(secret, random).subarray(0, 16))]);

const recordCases = [
  ['c2s', 0, pattern(37, 3, 3), 0x0101, pattern(100, 7, 1), pattern(50, 9, 2)],
  ['c2s', 1, new Uint8Array(0), 0x0000, pattern(10, 1, 0), new Uint8Array(0)],
  ['s2c', 0, new Uint8Array(0), 0x0102, new Uint8Array(0), pattern(31, 5, 5)],
  ['s2c', 7, new Uint8Array(0), 0x0000, pattern(1000, 3, 8), pattern(3, 1, 1)],
  ['s2c', 2, new Uint8Array(0), 0x0000, new Uint8Array(0), new Uint8Array(0)],
];
for (const [dir, counter, prefix, command, data, padding] of recordCases) {
  const magic = utf8(dir === 'c2s' ? 'client-to-server' : 'server-to-client');
  const body = cat(data, padding);
  const dmac = (...parts) => mac(secret, cat(random, magic, u64(counter), ...parts));
  const mask = dmac(body.subarray(0, Math.min(32, body.length)));
  const masked = Uint8Array.of((data.length >> 8) ^ mask[0], (data.length & 255) ^ mask[1],
                               (command >> 8) ^ mask[2], (command & 255) ^ mask[3]);
  const auth = dmac(prefix, masked, body).subarray(0, 8);
  const payload = cat(auth, masked, body);
  const record = cat(Uint8Array.of(23, 3, 3), u16(payload.length), payload);
  lines.push(['record', hex(pw), hex(random), dir, String(counter), hex(prefix), command.toString(16).padStart(4, '0'),
              hex(data), hex(padding), hex(record)]);
}
// TLS 1.2: the session id's per-curve slots, the MAC of each point cut to its slot; with a
// ticket, narrower slots and the ticket's MAC last.
const slotCases = [
  [pattern(32, 3, 1), cat(Uint8Array.of(4), pattern(64, 5, 2)), cat(Uint8Array.of(4), pattern(96, 7, 3)), new Uint8Array(0)],
  [pattern(32, 9, 4), cat(Uint8Array.of(4), pattern(64, 1, 6)), cat(Uint8Array.of(4), pattern(96, 11, 5)), pattern(180, 13, 2)],
];
for (const [x, p256, p384, ticket] of slotCases) {
  const layout = ticket.length ? [[x, 8], [p256, 8], [p384, 8], [ticket, 8]] : [[x, 11], [p256, 11], [p384, 10]];
  const id = cat(...layout.map(([b, n]) => mac(secret, b).subarray(0, n)));
  lines.push(['slots12', hex(pw), hex(x), hex(p256), hex(p384), hex(ticket), hex(id)]);
}

// TLS 1.2 AES-GCM records: the explicit nonce between the TLS header and the auth header, outside
// the MACs.
const record12Cases = [
  ['c2s', 0, 1, 0x0101, pattern(300, 7, 1), pattern(20, 9, 2)],
  ['s2c', 5, 6, 0x0000, pattern(16000, 3, 8), new Uint8Array(0)],
];
for (const [dir, counter, nonce, command, data, padding] of record12Cases) {
  const magic = utf8(dir === 'c2s' ? 'client-to-server' : 'server-to-client');
  const body = cat(data, padding);
  const dmac = (...parts) => mac(secret, cat(random, magic, u64(counter), ...parts));
  const mask = dmac(body.subarray(0, Math.min(32, body.length)));
  const masked = Uint8Array.of((data.length >> 8) ^ mask[0], (data.length & 255) ^ mask[1],
                               (command >> 8) ^ mask[2], (command & 255) ^ mask[3]);
  const auth = dmac(masked, body).subarray(0, 8);
  const payload = cat(u64(nonce), auth, masked, body);
  const record = cat(Uint8Array.of(23, 3, 3), u16(payload.length), payload);
  lines.push(['record12', hex(pw), hex(random), dir, String(counter), String(nonce),
              command.toString(16).padStart(4, '0'), hex(data), hex(padding), hex(record)]);
}
for (const l of lines) console.log(l.join(' '));
