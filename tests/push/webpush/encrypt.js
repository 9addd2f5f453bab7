// Encrypts payloads with the npm web-push library ("aesgcm") for the push
// tests. Input on standard input: a JSON object {p256dh, auth, payloads}
// (keys as URL-safe base64, payloads as base64); output: a JSON array of
// {dh, salt, ciphertext} in URL-safe base64, one per payload.
const webpush = require('web-push');

let input = '';
process.stdin.on('data', (d) => { input += d; });
process.stdin.on('end', () => {
  const req = JSON.parse(input);
  const b64u = (buf) => Buffer.from(buf).toString('base64url');
  const out = req.payloads.map((p) => {
    const e = webpush.encrypt(req.p256dh, req.auth, Buffer.from(p, 'base64'), 'aesgcm');
    return { dh: b64u(e.localPublicKey), salt: e.salt, ciphertext: b64u(e.cipherText) };
  });
  process.stdout.write(JSON.stringify(out));
});
