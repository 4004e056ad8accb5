// Derives libp2p key, peer ID and multiaddr vectors with js-libp2p's own
// libraries, for our C++ implementation to be compared against.
//
// Input (stdin, JSON): {"seeds": ["<hex Ed25519 seed>", ...],
//                       "message": "<hex>", "multiaddrs": ["/ip4/...", ...]}
// Output (stdout, JSON):
//   ed25519: per seed the marshalled private and public key, the peer ID in
//            base58 and as CIDv1, and the signature of message;
//   remote:  freshly generated RSA, secp256k1 and ECDSA keys with their
//            marshalled public key, peer ID and a signature of message;
//   multiaddrs: per input its canonical text and binary form (hex).
import { generateKeyPair, generateKeyPairFromSeed, privateKeyToProtobuf, publicKeyToProtobuf } from '@libp2p/crypto/keys'
import { peerIdFromPrivateKey } from '@libp2p/peer-id'
import { multiaddr } from '@multiformats/multiaddr'

const hex = (bytes) => Buffer.from(bytes).toString('hex')
const unhex = (text) => new Uint8Array(Buffer.from(text, 'hex'))

async function readStdin () {
  const chunks = []
  for await (const chunk of process.stdin) chunks.push(chunk)
  return JSON.parse(Buffer.concat(chunks).toString('utf8'))
}

async function describe (key, message) {
  // @libp2p/peer-id has no ECDSA peer IDs; the key derives its own the same way.
  const id = key.type === 'ECDSA' ? key.publicKey : peerIdFromPrivateKey(key)
  return {
    type: key.type,
    public_key: hex(publicKeyToProtobuf(key.publicKey)),
    peer_id: id.toString(),
    cid: id.toCID().toString(),
    signature: hex(await key.sign(message))
  }
}

const input = await readStdin()
const message = unhex(input.message)

const ed25519 = []
for (const seed of input.seeds) {
  const key = await generateKeyPairFromSeed('Ed25519', unhex(seed))
  ed25519.push({ seed, private_key: hex(privateKeyToProtobuf(key)), ...(await describe(key, message)) })
}

const remote = []
for (const [type, arg] of [['RSA', 2048], ['secp256k1'], ['ECDSA', 'P-256']]) {
  remote.push(await describe(await generateKeyPair(type, arg), message))
}

const multiaddrs = (input.multiaddrs ?? []).map((text) => {
  const ma = multiaddr(text)
  return { input: text, text: ma.toString(), hex: hex(ma.bytes) }
})

process.stdout.write(JSON.stringify({ message: input.message, ed25519, remote, multiaddrs }, null, 2) + '\n')
