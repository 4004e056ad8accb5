// A js-libp2p peer that speaks the VPN stream protocol to our node: it opens
// a stream, writes the bytes it is told to (well-formed frames or not), and
// reports what came back and whether our side ended the stream.
//
//   {"cmd":"vpn","addr":"<p2p multiaddr>","parts":[{"hex":"..."}|{"zeros":N}],"wait_ms":N}
//       -> {"ok":true,"ended":bool,"data":"<hex of what we read>"}
// "ended" is true when our side closed or reset the stream within wait_ms
// after the last byte was written.
const { createNode, sleep, serveCommands } = await import('./peer_common.mjs')
const { multiaddr } = await import('@multiformats/multiaddr')

const VPN = '/vuv2o/vpn/0.0.1'

const node = await createNode(['/ip4/127.0.0.1/tcp/0'])

function bytesOf (parts) {
  return Buffer.concat(parts.map((p) => (p.hex != null ? Buffer.from(p.hex, 'hex') : Buffer.alloc(p.zeros))))
}

async function vpn (msg) {
  const stream = await node.dialProtocol(multiaddr(msg.addr), VPN)
  const received = []
  let ended = false
  const reading = (async () => {
    try {
      for await (const buf of stream) received.push(Buffer.from(buf.subarray()))
    } catch {}
    ended = true
  })()
  const payload = bytesOf(msg.parts)
  try {
    for (let off = 0; off < payload.length; off += 65536) {
      if (!stream.send(payload.subarray(off, Math.min(payload.length, off + 65536)))) await stream.onDrain()
    }
  } catch {
    // Our side may end the stream while a large write is still under way.
  }
  if (msg.close) await stream.close().catch(() => {})
  const deadline = Date.now() + (msg.wait_ms ?? 1000)
  while (!ended && Date.now() < deadline) await sleep(20)
  const endedByThem = ended
  if (!ended) stream.abort(new Error('done'))
  await reading
  return { ended: endedByThem, data: Buffer.concat(received).toString('hex') }
}

await serveCommands(node, { id: node.peerId.toString(), addrs: node.getMultiaddrs().map((a) => a.toString()) },
  async (msg) => {
    if (msg.cmd === 'vpn') return vpn(msg)
    throw new Error(`unknown command ${msg.cmd}`)
  })
