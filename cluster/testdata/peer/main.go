// peer plays control against the node's link transport: it listens, runs
// TLS 1.3 with client-certificate verification (or none on a Unix socket),
// answers the connect request with 101 and then runs a yamux server
// session with Debian's hashicorp/yamux. Each mode is one scenario; the
// program prints "OK" and exits 0 when its side of the scenario held.
package main

import (
	"bufio"
	"bytes"
	"crypto/sha256"
	"crypto/tls"
	"crypto/x509"
	"encoding/hex"
	"errors"
	"flag"
	"fmt"
	"io"
	"io/ioutil"
	"net"
	"net/http"
	"os"
	"sort"
	"strconv"
	"strings"
	"sync"
	"sync/atomic"
	"time"

	"github.com/hashicorp/yamux"
)

var (
	addr     = flag.String("addr", "127.0.0.1:0", "listen address, or unix:PATH")
	certFile = flag.String("cert", "", "server certificate")
	keyFile  = flag.String("key", "", "server key")
	caFile   = flag.String("ca", "", "CA that client certificates must chain to")
	mode     = flag.String("mode", "link", "link, raw, refuse, stall, bench, source, serve, rpcbench, bodies, load, gobench, gorpcbench")
	coalesce = flag.Bool("coalesce", false, "send the 101 and the first frame in one write")
	size     = flag.Int64("bytes", 1<<30, "bytes for the bench modes")
	ccert    = flag.String("client-cert", "", "gobench: the client's certificate")
	ckey     = flag.String("client-key", "", "gobench: the client's key")
	count    = flag.Int("n", 1000, "rpcbench: concurrent exchanges; load: streams of each kind")
	waves    = flag.Int("waves", 1, "rpcbench: bursts of exchanges, one after another")
	rpcPath  = flag.String("path", "/v1/echo", "rpcbench: the path posted to")
	rpcBody  = flag.String("body", "", "rpcbench: the body posted (none: \"ping <i>\", echoed)")
	wantFile = flag.String("want-file", "", "rpcbench: the answer every exchange must get (none: the echo)")
)

func fail(format string, args ...interface{}) {
	fmt.Printf("FAIL "+format+"\n", args...)
	os.Exit(1)
}

func serverTLS() *tls.Config {
	cert, err := tls.LoadX509KeyPair(*certFile, *keyFile)
	if err != nil {
		fail("load key pair: %v", err)
	}
	cfg := &tls.Config{Certificates: []tls.Certificate{cert}, MinVersion: tls.VersionTLS13}
	if *caFile != "" {
		pem, err := ioutil.ReadFile(*caFile)
		if err != nil {
			fail("read ca: %v", err)
		}
		pool := x509.NewCertPool()
		pool.AppendCertsFromPEM(pem)
		cfg.ClientCAs = pool
		cfg.ClientAuth = tls.RequireAndVerifyClientCert
	}
	return cfg
}

// prefixConn writes `pending` in front of its first Write, so that the
// 101 answer and the first multiplexer frame leave in one write.
type prefixConn struct {
	net.Conn
	r       io.Reader
	mu      sync.Mutex
	pending []byte
}

func (c *prefixConn) Read(p []byte) (int, error) { return c.r.Read(p) }
func (c *prefixConn) Write(p []byte) (int, error) {
	c.mu.Lock()
	if c.pending != nil {
		buf := append(c.pending, p...)
		c.pending = nil
		c.mu.Unlock()
		if _, err := c.Conn.Write(buf); err != nil {
			return 0, err
		}
		return len(p), nil
	}
	c.mu.Unlock()
	return c.Conn.Write(p)
}

func pattern(n int64, seed byte) []byte {
	b := make([]byte, n)
	for i := range b {
		b[i] = byte(i*7) + seed
	}
	return b
}

func sum(b []byte) string {
	h := sha256.Sum256(b)
	return hex.EncodeToString(h[:])
}

func main() {
	flag.Parse()
	switch *mode {
	case "gobench":
		goBench()
		return
	case "gorpcbench":
		goRPCBench()
		return
	}
	network, address := "tcp", *addr
	if strings.HasPrefix(address, "unix:") {
		network, address = "unix", strings.TrimPrefix(address, "unix:")
		os.Remove(address)
	}
	ln, err := net.Listen(network, address)
	if err != nil {
		fail("listen: %v", err)
	}
	if network == "tcp" && *certFile != "" {
		ln = tls.NewListener(ln, serverTLS())
	}
	fmt.Printf("LISTEN %s\n", ln.Addr().String())
	os.Stdout.Sync()
	conn, err := ln.Accept()
	if err != nil {
		fail("accept: %v", err)
	}
	if tc, ok := conn.(*tls.Conn); ok {
		if err := tc.Handshake(); err != nil {
			fail("tls handshake: %v", err)
		}
		if len(tc.ConnectionState().PeerCertificates) == 0 {
			fail("no client certificate")
		}
		fmt.Printf("SUITE %s\n", tls.CipherSuiteName(tc.ConnectionState().CipherSuite))
	}
	br := bufio.NewReader(conn)
	req, err := http.ReadRequest(br)
	if err != nil {
		fail("read connect request: %v", err)
	}
	if req.Method != "POST" || req.URL.Path != "/internal/node/connect" || req.Host != "control" ||
		req.Header.Get("X-Vennic-Node") != "node-1" || req.Header.Get("X-Vennic-Role") != "node" ||
		req.ContentLength != 0 {
		fail("unexpected connect request %s %s %v", req.Method, req.URL, req.Header)
	}
	switch *mode {
	case "refuse":
		conn.Write([]byte("HTTP/1.1 403 Forbidden\r\nContent-Length: 5\r\n\r\nnope\n"))
		time.Sleep(200 * time.Millisecond)
		fmt.Println("OK")
		return
	case "stall":
		io.Copy(ioutil.Discard, conn)
		fmt.Println("OK")
		return
	}
	answer := []byte("HTTP/1.1 101 Switching Protocols\r\n\r\n")
	pc := &prefixConn{Conn: conn, r: br}
	if *coalesce {
		pc.pending = answer
	} else if _, err := conn.Write(answer); err != nil {
		fail("write 101: %v", err)
	}
	cfg := yamux.DefaultConfig()
	cfg.LogOutput = os.Stderr
	sess, err := yamux.Server(pc, cfg)
	if err != nil {
		fail("yamux: %v", err)
	}
	switch *mode {
	case "link":
		link(sess)
	case "raw":
		raw(sess)
	case "bench":
		bench(sess)
	case "source":
		source(sess)
	case "serve":
		serveEcho(sess)
	case "rpcbench":
		rpcBench(sess)
	case "bodies":
		bodies(sess)
	case "load":
		load(sess)
	default:
		fail("unknown mode %s", *mode)
	}
	fmt.Println("OK")
}

// link: control's side of HTTP over the streams: it serves the node's
// requests and sends its own through a client that opens a stream per request.
func link(sess *yamux.Session) {
	done := make(chan struct{})
	var once sync.Once
	mux := http.NewServeMux()
	mux.HandleFunc("/callback/echo", func(w http.ResponseWriter, r *http.Request) {
		b, _ := ioutil.ReadAll(r.Body)
		w.Header().Set("X-Sum", sum(b))
		w.Write(b)
	})
	mux.HandleFunc("/callback/big", func(w http.ResponseWriter, r *http.Request) {
		n, _ := strconv.ParseInt(r.URL.Query().Get("n"), 10, 64)
		w.Write(pattern(n, 3))
	})
	mux.HandleFunc("/callback/done", func(w http.ResponseWriter, r *http.Request) {
		// The session closes as soon as done is closed: the whole answer
		// must be on the wire by then, not behind the handler's return.
		w.Header().Set("Content-Length", "0")
		w.WriteHeader(200)
		w.(http.Flusher).Flush()
		once.Do(func() { close(done) })
	})
	go http.Serve(sess, mux)

	var client *http.Client
	tr := &http.Transport{Dial: func(network, a string) (net.Conn, error) { return sess.Open() }}
	client = &http.Client{Transport: tr}

	// Many concurrent requests from control to the node, with bodies.
	var wg sync.WaitGroup
	errs := make(chan error, 200)
	for i := 0; i < 100; i++ {
		wg.Add(1)
		go func(i int) {
			defer wg.Done()
			body := pattern(int64(1000+i*997), byte(i))
			resp, err := client.Post("http://node/v1/echo", "application/octet-stream", bytes.NewReader(body))
			if err != nil {
				errs <- err
				return
			}
			got, err := ioutil.ReadAll(resp.Body)
			resp.Body.Close()
			if err != nil || !bytes.Equal(got, body) {
				errs <- fmt.Errorf("echo %d: %v (%d bytes back)", i, err, len(got))
			}
		}(i)
	}
	// A large body each way.
	wg.Add(1)
	go func() {
		defer wg.Done()
		body := pattern(16<<20, 9)
		resp, err := client.Post("http://node/v1/sum", "application/octet-stream", bytes.NewReader(body))
		if err != nil {
			errs <- err
			return
		}
		got, _ := ioutil.ReadAll(resp.Body)
		resp.Body.Close()
		if strings.TrimSpace(string(got)) != sum(body) {
			errs <- fmt.Errorf("large upload: sum %q", got)
		}
	}()
	wg.Add(1)
	go func() {
		defer wg.Done()
		resp, err := client.Get("http://node/v1/big?n=" + strconv.Itoa(16<<20))
		if err != nil {
			errs <- err
			return
		}
		got, _ := ioutil.ReadAll(resp.Body)
		resp.Body.Close()
		if !bytes.Equal(got, pattern(16<<20, 5)) {
			errs <- fmt.Errorf("large download: %d bytes", len(got))
		}
	}()
	// Several requests on one stream (a persistent connection).
	wg.Add(1)
	go func() {
		defer wg.Done()
		s, err := sess.Open()
		if err != nil {
			errs <- err
			return
		}
		defer s.Close()
		r := bufio.NewReader(s)
		for i := 0; i < 3; i++ {
			fmt.Fprintf(s, "POST /v1/echo HTTP/1.1\r\nHost: node\r\nContent-Length: 2\r\n\r\nk%d", i)
			resp, err := http.ReadResponse(r, nil)
			if err != nil {
				errs <- fmt.Errorf("persistent %d: %v", i, err)
				return
			}
			got, _ := ioutil.ReadAll(resp.Body)
			if string(got) != fmt.Sprintf("k%d", i) {
				errs <- fmt.Errorf("persistent %d: %q", i, got)
				return
			}
		}
	}()
	wg.Wait()
	select {
	case <-done:
	case <-time.After(60 * time.Second):
		errs <- errors.New("the node never said it was done")
	}
	close(errs)
	for err := range errs {
		fail("%v", err)
	}
	sess.Close()
}

func readLine(s net.Conn) string {
	var b []byte
	one := make([]byte, 1)
	for {
		if _, err := s.Read(one); err != nil {
			return string(b)
		}
		if one[0] == '\n' {
			return string(b)
		}
		b = append(b, one[0])
	}
}

// raw: stream-level scenarios without HTTP. Every stream the node opens
// starts with a command line; control's own streams are opened here.
func raw(sess *yamux.Session) {
	var wg sync.WaitGroup
	errs := make(chan error, 400)
	quit := make(chan struct{})
	go func() {
		for {
			s, err := sess.AcceptStream()
			if err != nil {
				return
			}
			go func(s *yamux.Stream) {
				cmd := strings.Fields(readLine(s))
				if len(cmd) == 0 {
					s.Close()
					return
				}
				switch cmd[0] {
				case "echo": // half-close: echo until the node's FIN, then end ours
					b, err := ioutil.ReadAll(s)
					if err != nil {
						errs <- fmt.Errorf("echo read: %v", err)
					}
					s.Write(b)
					s.Close()
				case "sink": // read until FIN, answer the length and sum
					b, _ := ioutil.ReadAll(s)
					fmt.Fprintf(s, "%d %s\n", len(b), sum(b))
					s.Close()
				case "source":
					n, _ := strconv.ParseInt(cmd[1], 10, 64)
					s.Write(pattern(n, 1))
					s.Close()
				case "slowread": // let the node's writer run out of window first
					time.Sleep(500 * time.Millisecond)
					b, _ := ioutil.ReadAll(s)
					fmt.Fprintf(s, "%d %s\n", len(b), sum(b))
					s.Close()
				case "expectreset": // the node resets this stream
					_, err := ioutil.ReadAll(s)
					if err != yamux.ErrConnectionReset {
						errs <- fmt.Errorf("expected a reset, read gave %v", err)
					}
				case "ping":
					if _, err := sess.Ping(); err != nil {
						errs <- fmt.Errorf("ping: %v", err)
					}
					s.Write([]byte("pong\n"))
					s.Close()
				case "tryopen": // the node sent its GoAway: no new stream of ours gets through
					t, err := sess.OpenStream()
					if err == nil {
						t.Write([]byte("hello\n"))
						_, err = ioutil.ReadAll(t)
						if err != yamux.ErrConnectionReset {
							errs <- fmt.Errorf("expected the node to reset our stream, got %v", err)
						}
					} else if err != yamux.ErrRemoteGoAway {
						errs <- fmt.Errorf("open after the node's goaway: %v", err)
					}
					s.Write([]byte("refused\n"))
					s.Close()
				case "goaway": // from here on we take no new streams; the node is done
					sess.GoAway()
					s.Write([]byte("gone\n"))
					s.Close()
					close(quit)
				}
			}(s)
		}
	}()
	// Control's own streams: the node answers "sum" by reading to FIN and
	// writing the length and sum, "source N" by writing N bytes.
	for i := 0; i < 64; i++ {
		wg.Add(1)
		go func(i int) {
			defer wg.Done()
			s, err := sess.OpenStream()
			if err != nil {
				errs <- err
				return
			}
			body := pattern(int64(100+i*5000), byte(i))
			fmt.Fprintf(s, "sum %d %s\n", len(body), sum(body))
			s.Write(body)
			// yamux's Close is our half-close: the node still answers.
			s.Close()
			// Closed locally, this library no longer reads; the answer is
			// checked by the node's side instead.
		}(i)
	}
	wg.Add(1)
	go func() { // window exhaustion: the node reads this one late
		defer wg.Done()
		s, err := sess.OpenStream()
		if err != nil {
			errs <- err
			return
		}
		body := pattern(4<<20, 2)
		fmt.Fprintf(s, "late %d %s\n", len(body), sum(body))
		start := time.Now()
		if _, err := s.Write(body); err != nil {
			errs <- fmt.Errorf("late write: %v", err)
		}
		if time.Since(start) < 200*time.Millisecond {
			errs <- fmt.Errorf("the late stream's window never ran out")
		}
		s.Close()
	}()
	wg.Add(1)
	go func() { // pings keep working while a stream is stalled
		defer wg.Done()
		for i := 0; i < 5; i++ {
			if _, err := sess.Ping(); err != nil {
				errs <- fmt.Errorf("ping: %v", err)
			}
			time.Sleep(50 * time.Millisecond)
		}
	}()
	wg.Add(1)
	go func() { // a stream the node resets
		defer wg.Done()
		s, err := sess.OpenStream()
		if err != nil {
			errs <- err
			return
		}
		fmt.Fprintf(s, "reset\n")
		_, err = ioutil.ReadAll(s)
		if err != yamux.ErrConnectionReset {
			errs <- fmt.Errorf("expected a reset from the node, got %v", err)
		}
	}()
	wg.Wait()
	select {
	case <-quit:
	case <-time.After(60 * time.Second):
		errs <- errors.New("the node never quit")
	}
	close(errs)
	for err := range errs {
		fail("%v", err)
	}
	time.Sleep(100 * time.Millisecond)
	sess.Close()
}

// patternCheck compares what is read against pattern(_, seed) as it comes.
type patternCheck struct {
	ref  []byte // pattern(256 + bufSize, seed): any offset's bytes start at off%256
	n    int64
	good bool
}

func newPatternCheck(seed byte, bufSize int) *patternCheck {
	return &patternCheck{ref: pattern(int64(256+bufSize), seed), good: true}
}

func (c *patternCheck) Write(p []byte) (int, error) {
	for len(p) > 0 {
		k := len(p)
		if k > len(c.ref)-256 {
			k = len(c.ref) - 256
		}
		o := int(c.n % 256)
		if !bytes.Equal(p[:k], c.ref[o:o+k]) {
			c.good = false
		}
		c.n += int64(k)
		p = p[k:]
	}
	return 0, nil
}

// readChecked reads r to its end, checking the bytes; the count and
// whether every byte was the pattern's.
func readChecked(r io.Reader, seed byte) (int64, bool, error) {
	buf := make([]byte, 256<<10)
	c := newPatternCheck(seed, len(buf))
	for {
		k, err := r.Read(buf)
		c.Write(buf[:k])
		if err == io.EOF {
			return c.n, c.good, nil
		}
		if err != nil {
			return c.n, c.good, err
		}
	}
}

// writePattern writes n bytes of pattern(_, 0) to w.
func writePattern(w io.Writer, n int64) {
	buf := pattern(256<<10, 0)
	for sent := int64(0); sent < n; {
		k := int64(len(buf))
		if n-sent < k {
			k = n - sent
		}
		if _, err := w.Write(buf[:k]); err != nil {
			fail("write: %v", err)
		}
		sent += k
	}
}

// bench: read one stream to its end, checking it is pattern(_, 0), and
// answer how many bytes came and whether they held.
func bench(sess *yamux.Session) {
	s, err := sess.AcceptStream()
	if err != nil {
		fail("accept: %v", err)
	}
	n, good, err := readChecked(s, 0)
	if err != nil {
		fail("read: %v", err)
	}
	fmt.Fprintf(s, "%d %v\n", n, good)
	s.Close()
	<-sess.CloseChan()
}

// source: open one stream, write -bytes of pattern(_, 0) and end it; the
// node checks them and ends the session.
func source(sess *yamux.Session) {
	s, err := sess.OpenStream()
	if err != nil {
		fail("open: %v", err)
	}
	writePattern(s, *size)
	s.Close()
	<-sess.CloseChan()
}

func echoHandler(w http.ResponseWriter, r *http.Request) {
	b, err := ioutil.ReadAll(r.Body)
	if err != nil {
		http.Error(w, err.Error(), 500)
		return
	}
	w.Write(b)
}

// serve: control answers the node's requests (an echo of the body) until
// the node ends the session.
func serveEcho(sess *yamux.Session) {
	http.Serve(sess, http.HandlerFunc(echoHandler))
}

// exchanges opens -n concurrent requests at once through open, each
// posting "ping <i>" to -path and expecting it back (or posting -body and
// expecting the answer in -want-file); times count from one common start. Prints "RPCBENCH <ok> <failed> <wall s> <p50 ms> <p99 ms>" and
// the first failure.
func exchanges(open func() (net.Conn, error)) {
	tr := &http.Transport{
		Dial:              func(network, a string) (net.Conn, error) { return open() },
		DisableKeepAlives: true,
		MaxIdleConns:      -1,
	}
	client := &http.Client{Transport: tr}
	wanted := ""
	if *wantFile != "" {
		b, err := ioutil.ReadFile(*wantFile)
		if err != nil {
			fail("want-file: %v", err)
		}
		wanted = string(b)
	}
	n := *count
	lat := make([]float64, n)
	ok := make([]bool, n)
	errs := make([]error, n)
	var ready, wg sync.WaitGroup
	ready.Add(1)
	start := time.Time{}
	for i := 0; i < n; i++ {
		wg.Add(1)
		go func(i int) {
			defer wg.Done()
			ready.Wait()
			body, want := fmt.Sprintf("ping %d", i), ""
			if *rpcBody != "" || *wantFile != "" {
				body, want = *rpcBody, wanted
			} else {
				want = body
			}
			resp, err := client.Post("http://node"+*rpcPath, "text/plain", strings.NewReader(body))
			if err == nil {
				var got []byte
				got, err = ioutil.ReadAll(resp.Body)
				resp.Body.Close()
				if err == nil && (resp.StatusCode != 200 || string(got) != want) {
					err = fmt.Errorf("answer %d %q to %q", resp.StatusCode, got, body)
				}
			}
			lat[i] = time.Since(start).Seconds() * 1000
			ok[i] = err == nil
			errs[i] = err
		}(i)
	}
	time.Sleep(100 * time.Millisecond) // every goroutine waits at the start line
	start = time.Now()
	ready.Done()
	wg.Wait()
	wall := time.Since(start).Seconds()
	var good []float64
	var first error
	for i := range ok {
		if ok[i] {
			good = append(good, lat[i])
		} else if first == nil {
			first = errs[i]
		}
	}
	sort.Float64s(good)
	p := func(q float64) float64 {
		if len(good) == 0 {
			return 0
		}
		return good[int(float64(len(good)-1)*q)]
	}
	fmt.Printf("RPCBENCH %d %d %.6f %.3f %.3f\n", len(good), n-len(good), wall, p(0.5), p(0.99))
	if first != nil {
		fmt.Printf("FIRST %v\n", first)
	}
}

// rpcbench: control's concurrent requests to the node's server.
func rpcBench(sess *yamux.Session) {
	for i := 0; i < *waves; i++ {
		exchanges(func() (net.Conn, error) { return sess.Open() })
	}
	sess.Close()
}

// goPair: a Go "node" dialling a Go "control" over Go's TLS, each with its
// yamux session (the node's the client, as ours).
func goPair() (node, control *yamux.Session, suite string) {
	ln, err := tls.Listen("tcp", "127.0.0.1:0", serverTLS())
	if err != nil {
		fail("listen: %v", err)
	}
	accepted := make(chan net.Conn, 1)
	go func() {
		c, err := ln.Accept()
		if err != nil {
			fail("accept: %v", err)
		}
		if err := c.(*tls.Conn).Handshake(); err != nil {
			fail("handshake: %v", err)
		}
		accepted <- c
	}()
	pem, _ := ioutil.ReadFile(*caFile)
	pool := x509.NewCertPool()
	pool.AppendCertsFromPEM(pem)
	pair, err := tls.LoadX509KeyPair(*ccert, *ckey)
	if err != nil {
		fail("client key pair: %v", err)
	}
	c, err := tls.Dial("tcp", ln.Addr().String(), &tls.Config{RootCAs: pool, ServerName: "control",
		MinVersion: tls.VersionTLS13, Certificates: []tls.Certificate{pair}})
	if err != nil {
		fail("dial: %v", err)
	}
	suite = tls.CipherSuiteName(c.ConnectionState().CipherSuite)
	sc := <-accepted
	ln.Close()
	cfg := yamux.DefaultConfig()
	cfg.LogOutput = ioutil.Discard
	node, _ = yamux.Client(c, cfg)
	control, _ = yamux.Server(sc, cfg)
	return node, control, suite
}

// gorpcbench: the same exchanges between a Go control and a Go node.
func goRPCBench() {
	node, control, suite := goPair()
	fmt.Printf("SUITE %s\n", suite)
	go http.Serve(node, http.HandlerFunc(echoHandler))
	for i := 0; i < *waves; i++ {
		exchanges(func() (net.Conn, error) { return control.Open() })
	}
	control.Close()
	node.Close()
}

// goBench: the same one-stream transfer between two Go sessions over Go's
// TLS on loopback, the node writing; the reader checks every byte.
// Prints "GOBENCH <bytes> <seconds> <held>".
func goBench() {
	node, control, suite := goPair()
	fmt.Printf("SUITE %s\n", suite)
	type result struct {
		n    int64
		good bool
	}
	got := make(chan result, 1)
	go func() {
		s, err := control.AcceptStream()
		if err != nil {
			fail("accept stream: %v", err)
		}
		n, good, err := readChecked(s, 0)
		if err != nil {
			fail("read: %v", err)
		}
		got <- result{n, good}
	}()
	s, err := node.OpenStream()
	if err != nil {
		fail("open: %v", err)
	}
	start := time.Now()
	writePattern(s, *size)
	s.Close()
	r := <-got
	secs := time.Since(start).Seconds()
	fmt.Printf("GOBENCH %d %.6f %v\n", r.n, secs, r.good)
	node.Close()
	control.Close()
}

// madeBody is a request body made of pieces, each a text repeated; it
// counts what has been taken of it, and Close tells that its writer is
// done, however the write ended.
type madeBody struct {
	parts  []piece
	i      int
	off    int64
	taken  int64 // atomic
	closed chan struct{}
	once   sync.Once
}

type piece struct {
	text  string
	times int64
}

func (b *madeBody) size() int64 {
	var n int64
	for _, p := range b.parts {
		n += int64(len(p.text)) * p.times
	}
	return n
}

func (b *madeBody) Read(p []byte) (int, error) {
	for b.i < len(b.parts) {
		pt := b.parts[b.i]
		total := int64(len(pt.text)) * pt.times
		if b.off >= total {
			b.i++
			b.off = 0
			continue
		}
		k := 0
		for k < len(p) && b.off < total {
			p[k] = pt.text[b.off%int64(len(pt.text))]
			k++
			b.off++
		}
		atomic.AddInt64(&b.taken, int64(k))
		return k, nil
	}
	return 0, io.EOF
}

func (b *madeBody) Close() error {
	b.once.Do(func() { close(b.closed) })
	return nil
}

// bodies: control posts JSON bodies to the node's heartbeat route on a
// stream of its own, writing each body while it reads the answer. For each
// it prints "BODY <name> <status> <answer %q> <taken at the answer>
// <ended> <taken in all> <size>": ended is whether the write was over
// (done or broken off) within 40 s of the answer.
func bodies(sess *yamux.Session) {
	cases := []struct {
		name  string
		parts []piece
	}{
		{"blanks-first", []piece{{" ", 32 << 20}, {"{}", 1}}},
		{"junk-after", []piece{{"{}", 1}, {"x", 128 << 20}}},
	}
	for _, c := range cases {
		body := &madeBody{parts: c.parts, closed: make(chan struct{})}
		s, err := sess.OpenStream()
		if err != nil {
			fail("open: %v", err)
		}
		s.SetDeadline(time.Now().Add(90 * time.Second))
		go func() {
			fmt.Fprintf(s, "POST /v1/heartbeat HTTP/1.1\r\nHost: node\r\nContent-Length: %d\r\n\r\n", body.size())
			io.Copy(s, body)
			body.Close()
		}()
		resp, err := http.ReadResponse(bufio.NewReader(s), nil)
		if err != nil {
			fmt.Printf("BODY %s error %q\n", c.name, err.Error())
			continue
		}
		at := atomic.LoadInt64(&body.taken)
		answer, _ := ioutil.ReadAll(resp.Body)
		ended := false
		select {
		case <-body.closed:
			ended = true
		case <-time.After(40 * time.Second):
		}
		s.Close()
		fmt.Printf("BODY %s %d %q %d %v %d %d\n", c.name, resp.StatusCode, strings.TrimSpace(string(answer)), at,
			ended, atomic.LoadInt64(&body.taken), body.size())
	}
	sess.Close()
}

// load: control's own load. It opens n downloads it never reads
// (/v1/big), n uploads it trickles a byte at a time (/v1/sink) and n
// requests whose handler is busy for long (/v1/block), then asks for
// /v1/beat again and again: each must be answered within 5 s. Then it
// closes every stream (a yamux close: our end only, nothing read) and
// waits until /v1/threads, the node's thread count, is back to where it
// was before the load, within 2 minutes.
func load(sess *yamux.Session) {
	ask := func(path string) (string, error) {
		s, err := sess.OpenStream()
		if err != nil {
			return "", err
		}
		defer s.Close()
		s.SetDeadline(time.Now().Add(5 * time.Second))
		fmt.Fprintf(s, "GET %s HTTP/1.1\r\nHost: node\r\nConnection: close\r\n\r\n", path)
		resp, err := http.ReadResponse(bufio.NewReader(s), nil)
		if err != nil {
			return "", err
		}
		b, err := ioutil.ReadAll(resp.Body)
		return string(b), err
	}
	threads := func() int {
		t, err := ask("/v1/threads")
		if err != nil {
			fail("threads: %v", err)
		}
		n, _ := strconv.Atoi(strings.TrimSpace(t))
		return n
	}
	idle := threads()
	var held []*yamux.Stream
	open := func(head string) *yamux.Stream {
		s, err := sess.OpenStream()
		if err != nil {
			fail("open: %v", err)
		}
		if _, err := s.Write([]byte(head)); err != nil {
			fail("write: %v", err)
		}
		held = append(held, s)
		return s
	}
	for i := 0; i < *count; i++ {
		open("GET /v1/big?n=4000000 HTTP/1.1\r\nHost: node\r\n\r\n")
		up := open("POST /v1/sink HTTP/1.1\r\nHost: node\r\nContent-Length: 100000\r\n\r\n")
		go func(s *yamux.Stream) {
			for {
				if _, err := s.Write([]byte("x")); err != nil {
					return
				}
				time.Sleep(100 * time.Millisecond)
			}
		}(up)
		open("POST /v1/block HTTP/1.1\r\nHost: node\r\nContent-Length: 0\r\n\r\n")
	}
	for i := 0; i < 20; i++ {
		if b, err := ask("/v1/beat"); err != nil || b != "beat" {
			fail("beat %d under load: %q %v", i, b, err)
		}
		time.Sleep(100 * time.Millisecond)
	}
	loaded := threads()
	for _, s := range held {
		s.Close()
	}
	for i := 0; i < 5; i++ {
		if b, err := ask("/v1/beat"); err != nil || b != "beat" {
			fail("beat %d after the close: %q %v", i, b, err)
		}
	}
	deadline := time.Now().Add(2 * time.Minute)
	n := threads()
	for n > idle+4 && time.Now().Before(deadline) {
		time.Sleep(200 * time.Millisecond)
		n = threads()
	}
	fmt.Printf("THREADS idle %d loaded %d after %d\n", idle, loaded, n)
	if n > idle+4 {
		fail("threads still held")
	}
	sess.Close()
}
