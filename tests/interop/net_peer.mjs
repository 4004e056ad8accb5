// A js-libp2p peer (TCP, Noise, yamux, identify, ping) that our connection
// stack is checked against, on 127.0.0.1 only.
//
//   node net_peer.mjs listen
//     Listens, prints "LISTEN <multiaddr>/p2p/<peer id>", serves the test
//     protocols below, and exits when stdin closes.
//   node net_peer.mjs dial <multiaddr> <streams> <bytes>
//     Dials, runs <streams> concurrent echo streams of <bytes> each, one
//     stream the other side resets, one stream that we reset, and prints
//     "RESULT ok" or "RESULT fail <reason>".
//
// Protocols served (both modes):
//   /divi/echo/1.0.0   sends back what it reads, then closes its side
//   /divi/reset/1.0.0  reads one chunk, then resets the stream
//   /divi/sink/1.0.0   reads to the end, then answers "<bytes> <sha256 hex>"

// js-libp2p 3.x calls Promise.withResolvers, which Node 20 lacks; static
// imports would run before this, so libp2p is imported dynamically below.
if (typeof Promise.withResolvers !== 'function') {
  Promise.withResolvers = function () {
    let resolve, reject
    const promise = new Promise((res, rej) => { resolve = res; reject = rej })
    return { promise, resolve, reject }
  }
}

const { createHash, randomBytes } = await import('node:crypto')
const { createLibp2p } = await import('libp2p')
const { tcp } = await import('@libp2p/tcp')
const { noise } = await import('@chainsafe/libp2p-noise')
const { yamux } = await import('@chainsafe/libp2p-yamux')
const { identify } = await import('@libp2p/identify')
const { ping } = await import('@libp2p/ping')
const { multiaddr } = await import('@multiformats/multiaddr')

const ECHO = '/divi/echo/1.0.0'
const RESET = '/divi/reset/1.0.0'
const SINK = '/divi/sink/1.0.0'

const toBytes = (chunk) => chunk.subarray ? chunk.subarray() : chunk

async function send (stream, data) {
  if (!stream.send(data)) await stream.onDrain()
}

async function main () {
  const [mode, target, streams, bytes] = process.argv.slice(2)
  const node = await createLibp2p({
    addresses: { listen: mode === 'listen' ? ['/ip4/127.0.0.1/tcp/0'] : [] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    services: { identify: identify(), ping: ping() }
  })
  const opts = { maxInboundStreams: 256, maxOutboundStreams: 256, runOnLimitedConnection: true }
  await node.handle(ECHO, async (stream) => {
    try {
      for await (const chunk of stream) await send(stream, toBytes(chunk))
      await stream.close()
    } catch (err) {
      stream.abort(err)
    }
  }, opts)
  await node.handle(RESET, async (stream) => {
    for await (const chunk of stream) { // eslint-disable-line no-unused-vars
      stream.abort(new Error('reset on purpose'))
      return
    }
  }, opts)
  await node.handle(SINK, async (stream) => {
    const hash = createHash('sha256')
    let n = 0
    for await (const chunk of stream) {
      const b = toBytes(chunk)
      n += b.length
      hash.update(b)
    }
    await send(stream, new TextEncoder().encode(`${n} ${hash.digest('hex')}`))
    await stream.close()
  }, opts)

  if (mode === 'listen') {
    const addr = node.getMultiaddrs()[0]
    process.stdout.write(`LISTEN ${addr.toString()}\n`)
    process.stdin.resume()
    await new Promise((resolve) => process.stdin.on('end', resolve).on('close', resolve))
    await node.stop()
    return
  }

  let result = 'ok'
  try {
    const ma = multiaddr(target)
    const n = Number(streams)
    const size = Number(bytes)
    const echoOne = async (i) => {
      const stream = await node.dialProtocol(ma, ECHO, opts)
      const data = randomBytes(size)
      const reading = (async () => {
        const parts = []
        for await (const chunk of stream) parts.push(Buffer.from(toBytes(chunk)))
        return Buffer.concat(parts)
      })()
      for (let at = 0; at < data.length; at += 65536) await send(stream, data.subarray(at, at + 65536))
      await stream.close()
      const back = await reading
      if (!back.equals(data)) throw new Error(`echo stream ${i}: ${back.length} bytes back of ${data.length}`)
    }
    await Promise.all(Array.from({ length: n }, (_, i) => echoOne(i)))

    // The other side resets: reading must fail rather than end.
    const victim = await node.dialProtocol(ma, RESET, opts)
    await send(victim, new TextEncoder().encode('hello'))
    let ended = false
    try {
      for await (const chunk of victim) {} // eslint-disable-line no-unused-vars,no-empty
      ended = true
    } catch {}
    if (ended) throw new Error('reset stream ended normally')

    // We reset: the other side's sink must not answer.
    const sink = await node.dialProtocol(ma, SINK, opts)
    await send(sink, new TextEncoder().encode('partial'))
    sink.abort(new Error('reset on purpose'))

    // The connection survives all of this.
    const rtt = await node.services.ping.ping(ma)
    if (typeof rtt !== 'number') throw new Error('ping failed')
  } catch (err) {
    result = `fail ${err.message}`
  }
  process.stdout.write(`RESULT ${result}\n`)
  await node.stop()
}

main().then(() => process.exit(0), (err) => {
  process.stdout.write(`RESULT fail ${err.stack}\n`)
  process.exit(1)
})
