// control stands in for vennic-control against the real node daemon: it
// listens with TLS 1.3 and client-certificate verification (or, for an
// address "unix:<path>", on that Unix socket without TLS), answers the
// node's connect request with 101 (or refuses or stalls it on request),
// runs a yamux server session with Debian's hashicorp/yamux, records the
// callbacks and relayed app requests that the node sends on its own streams
// and sends the node's RPC requests on streams of its own.
//
// The test drives it on standard input, one JSON command per line, and
// reads one JSON answer per line on standard output.
package main

import (
	"bufio"
	"bytes"
	"crypto/tls"
	"crypto/x509"
	"encoding/base64"
	"encoding/json"
	"fmt"
	"io"
	"io/ioutil"
	"net"
	"net/http"
	"os"
	"strings"
	"sync"
	"sync/atomic"
	"time"

	"github.com/hashicorp/yamux"
)

type command struct {
	Op        string            `json:"op"`
	N         int               `json:"n"`
	Method    string            `json:"method"`
	Path      string            `json:"path"`
	Headers   map[string]string `json:"headers"`
	Body      string            `json:"body"` // base64
	Status    int               `json:"status"`
	ID        int               `json:"id"`
	Type      string            `json:"type"`
	Payload   string            `json:"payload"` // base64
	Raw       string            `json:"raw"`     // base64
	Until     string            `json:"until"`
	TimeoutMS int               `json:"timeout_ms"`
	Clear     bool              `json:"clear"`
}

type event struct {
	Kind    string              `json:"kind"` // "callback" or "relay"
	Method  string              `json:"method"`
	Path    string              `json:"path"`
	Query   string              `json:"query"`
	Headers map[string][]string `json:"headers"`
	Body    string              `json:"body"`
}

type attempt struct {
	AtMS    int64  `json:"at_ms"`
	Outcome string `json:"outcome"` // "linked", "refused", "stalled", "bad"
	Method  string `json:"method"`
	Path    string `json:"path"`
	Host    string `json:"host"`
	Node    string `json:"node"`
	Role    string `json:"role"`
	Length  int64  `json:"length"`
	PeerCN  string `json:"peer_cn"`
}

type terminal struct {
	stream *yamux.Stream
	mu     sync.Mutex
	cond   *sync.Cond
	out    []byte
	ended  bool
}

type control struct {
	mu       sync.Mutex
	cond     *sync.Cond
	start    time.Time
	attempts []attempt
	links    int
	sess     *yamux.Session
	conn     net.Conn
	refuse   int
	stall    int
	stalled  []net.Conn
	events   []event
	cbStatus int
	relay    struct {
		status  int
		headers map[string]string
		body    string
	}
	terms  []*terminal
	idle   []*yamux.Stream
	rc     *readerConn   // the current link's connection
	frozen []*readerConn // links that freeze stopped reading
}

func main() {
	ln, err := listen(os.Args[1:])
	if err != nil {
		fmt.Fprintf(os.Stderr, "listen: %v\n", err)
		os.Exit(1)
	}
	c := &control{start: time.Now(), cbStatus: 200}
	c.cond = sync.NewCond(&c.mu)
	c.relay.status = 200
	go c.acceptLoop(ln)

	out := bufio.NewWriter(os.Stdout)
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 64<<20)
	fmt.Fprintln(out, `{"ready":true}`)
	out.Flush()
	for in.Scan() {
		var cmd command
		var answer interface{}
		if err := json.Unmarshal(in.Bytes(), &cmd); err != nil {
			answer = map[string]string{"error": err.Error()}
		} else {
			answer = c.do(cmd)
		}
		b, _ := json.Marshal(answer)
		out.Write(b)
		out.WriteByte('\n')
		out.Flush()
	}
}

// listen opens control's listener: "unix:<path>" alone is a Unix socket
// without TLS, as a node that reaches control through a local socket
// speaks none; any other address is TCP with TLS, the certificate, its key
// and the CA that client certificates must chain to following it.
func listen(args []string) (net.Listener, error) {
	if path := strings.TrimPrefix(args[0], "unix:"); path != args[0] {
		os.Remove(path)
		return net.Listen("unix", path)
	}
	if len(args) < 4 {
		return nil, fmt.Errorf("usage: control <addr> <cert> <key> <ca>, or control unix:<path>")
	}
	cert, err := tls.LoadX509KeyPair(args[1], args[2])
	if err != nil {
		return nil, fmt.Errorf("key pair: %v", err)
	}
	pem, err := ioutil.ReadFile(args[3])
	if err != nil {
		return nil, fmt.Errorf("ca: %v", err)
	}
	pool := x509.NewCertPool()
	pool.AppendCertsFromPEM(pem)
	cfg := &tls.Config{Certificates: []tls.Certificate{cert}, MinVersion: tls.VersionTLS13,
		ClientCAs: pool, ClientAuth: tls.RequireAndVerifyClientCert}
	return tls.Listen("tcp", args[0], cfg)
}

func (c *control) acceptLoop(ln net.Listener) {
	for {
		conn, err := ln.Accept()
		if err != nil {
			return
		}
		go c.handle(conn)
	}
}

func (c *control) record(a attempt) {
	c.mu.Lock()
	a.AtMS = time.Since(c.start).Milliseconds()
	c.attempts = append(c.attempts, a)
	c.cond.Broadcast()
	c.mu.Unlock()
}

func (c *control) handle(conn net.Conn) {
	a := attempt{}
	if t, ok := conn.(*tls.Conn); ok {
		if err := t.Handshake(); err != nil {
			conn.Close()
			return
		}
		if certs := t.ConnectionState().PeerCertificates; len(certs) > 0 {
			a.PeerCN = certs[0].Subject.CommonName
		}
	}
	c.mu.Lock()
	stall := c.stall > 0
	if stall {
		c.stall--
		c.stalled = append(c.stalled, conn)
	}
	c.mu.Unlock()
	br := bufio.NewReaderSize(conn, 4096)
	req, err := http.ReadRequest(br)
	if err != nil {
		a.Outcome = "bad"
		c.record(a)
		conn.Close()
		return
	}
	a.Method, a.Path, a.Host = req.Method, req.URL.Path, req.Host
	a.Node, a.Role, a.Length = req.Header.Get("X-Vennic-Node"), req.Header.Get("X-Vennic-Role"), req.ContentLength
	if stall {
		// Read the request and never answer; the test releases the connection.
		a.Outcome = "stalled"
		c.record(a)
		return
	}
	c.mu.Lock()
	refuse := c.refuse > 0
	if refuse {
		c.refuse--
	}
	c.mu.Unlock()
	if refuse {
		conn.Write([]byte("HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n\r\nforbidden\n"))
		a.Outcome = "refused"
		c.record(a)
		conn.Close()
		return
	}
	// The 101 and the multiplexer's first frames may leave together; any
	// bytes read past the request belong to the multiplexer.
	if _, err := conn.Write([]byte("HTTP/1.1 101 Switching Protocols\r\n\r\n")); err != nil {
		conn.Close()
		return
	}
	cfg := yamux.DefaultConfig()
	cfg.LogOutput = os.Stderr
	rc := &readerConn{Conn: conn, r: br, thaw: make(chan struct{})}
	sess, err := yamux.Server(rc, cfg)
	if err != nil {
		conn.Close()
		return
	}
	c.mu.Lock()
	c.sess, c.conn, c.rc = sess, conn, rc
	c.links++
	c.mu.Unlock()
	a.Outcome = "linked"
	c.record(a)
	go http.Serve(sess, http.HandlerFunc(c.serveNode))
	<-sess.CloseChan()
	c.mu.Lock()
	if c.sess == sess {
		c.sess, c.conn, c.rc = nil, nil, nil
	}
	c.cond.Broadcast()
	c.mu.Unlock()
	rc.Close()
}

// readerConn is the link's connection as the session sees it. Frozen, it
// reads nothing more (so pings go unanswered) and holds back its close
// (so the node sees no end) until it is thawed.
type readerConn struct {
	net.Conn
	r      io.Reader
	frozen int32
	thaw   chan struct{}
}

func (c *readerConn) Read(p []byte) (int, error) {
	if atomic.LoadInt32(&c.frozen) == 1 {
		<-c.thaw
	}
	return c.r.Read(p)
}

func (c *readerConn) Close() error {
	if atomic.LoadInt32(&c.frozen) == 1 {
		return nil
	}
	return c.Conn.Close()
}

// serveNode answers the node's own requests: callbacks and relayed app requests.
func (c *control) serveNode(w http.ResponseWriter, r *http.Request) {
	body, _ := ioutil.ReadAll(r.Body)
	ev := event{Method: r.Method, Path: r.URL.Path, Query: r.URL.RawQuery, Headers: r.Header, Body: string(body)}
	if strings.HasPrefix(r.URL.Path, "/callback/") {
		ev.Kind = "callback"
	} else if strings.HasPrefix(r.URL.Path, "/apprelay") {
		ev.Kind = "relay"
	} else {
		ev.Kind = "other"
	}
	c.mu.Lock()
	c.events = append(c.events, ev)
	cb := c.cbStatus
	rs, rh, rb := c.relay.status, c.relay.headers, c.relay.body
	c.cond.Broadcast()
	c.mu.Unlock()
	switch ev.Kind {
	case "callback":
		w.WriteHeader(cb)
	case "relay":
		for k, v := range rh {
			w.Header().Set(k, v)
		}
		w.WriteHeader(rs)
		io.WriteString(w, rb)
	default:
		http.NotFound(w, r)
	}
}

func (c *control) waitFor(timeout time.Duration, ok func() bool) bool {
	deadline := time.Now().Add(timeout)
	timer := time.AfterFunc(timeout, func() {
		c.mu.Lock()
		c.cond.Broadcast()
		c.mu.Unlock()
	})
	defer timer.Stop()
	for !ok() {
		if time.Now().After(deadline) {
			return false
		}
		c.cond.Wait()
	}
	return true
}

func timeoutOf(cmd command) time.Duration {
	if cmd.TimeoutMS <= 0 {
		return 30 * time.Second
	}
	return time.Duration(cmd.TimeoutMS) * time.Millisecond
}

func b64(s string) []byte {
	b, _ := base64.StdEncoding.DecodeString(s)
	return b
}

func (c *control) do(cmd command) interface{} {
	switch cmd.Op {
	case "wait_links": // until at least n links have come up
		c.mu.Lock()
		ok := c.waitFor(timeoutOf(cmd), func() bool { return c.links >= cmd.N && c.sess != nil })
		n := c.links
		c.mu.Unlock()
		return map[string]interface{}{"ok": ok, "links": n}
	case "wait_attempts": // until at least n connect requests have been seen
		c.mu.Lock()
		defer c.mu.Unlock()
		ok := c.waitFor(timeoutOf(cmd), func() bool { return len(c.attempts) >= cmd.N })
		return map[string]interface{}{"ok": ok, "attempts": c.attempts, "links": c.links}
	case "wait_unlinked": // until no link is up
		c.mu.Lock()
		ok := c.waitFor(timeoutOf(cmd), func() bool { return c.sess == nil })
		c.mu.Unlock()
		return map[string]interface{}{"ok": ok}
	case "attempts":
		c.mu.Lock()
		defer c.mu.Unlock()
		return map[string]interface{}{"ok": true, "attempts": c.attempts, "links": c.links}
	case "refuse":
		c.mu.Lock()
		c.refuse = cmd.N
		c.mu.Unlock()
		return map[string]bool{"ok": true}
	case "stall":
		c.mu.Lock()
		c.stall = cmd.N
		c.mu.Unlock()
		return map[string]bool{"ok": true}
	case "release_stalled":
		c.mu.Lock()
		for _, s := range c.stalled {
			s.Close()
		}
		n := len(c.stalled)
		c.stalled = nil
		c.mu.Unlock()
		return map[string]interface{}{"ok": true, "n": n}
	case "drop":
		c.mu.Lock()
		conn := c.conn
		c.mu.Unlock()
		if conn == nil {
			return map[string]interface{}{"ok": false}
		}
		conn.Close()
		return map[string]bool{"ok": true}
	case "goaway":
		c.mu.Lock()
		sess := c.sess
		c.mu.Unlock()
		if sess == nil {
			return map[string]interface{}{"ok": false}
		}
		return map[string]interface{}{"ok": sess.GoAway() == nil}
	case "callback_status":
		c.mu.Lock()
		c.cbStatus = cmd.Status
		c.mu.Unlock()
		return map[string]bool{"ok": true}
	case "relay_reply":
		c.mu.Lock()
		c.relay.status, c.relay.headers, c.relay.body = cmd.Status, cmd.Headers, string(b64(cmd.Body))
		c.mu.Unlock()
		return map[string]bool{"ok": true}
	case "events": // the recorded requests of the node; wait for at least n
		c.mu.Lock()
		ok := c.waitFor(timeoutOf(cmd), func() bool { return len(c.events) >= cmd.N })
		evs := c.events
		if cmd.Clear {
			c.events = nil
		}
		c.mu.Unlock()
		if evs == nil {
			evs = []event{}
		}
		return map[string]interface{}{"ok": ok, "events": evs}
	case "request":
		return c.request(cmd)
	case "parallel": // n copies of one request at the same time, each on a stream of its own
		answers := make([]interface{}, cmd.N)
		var wg sync.WaitGroup
		for i := 0; i < cmd.N; i++ {
			wg.Add(1)
			go func(i int) {
				defer wg.Done()
				answers[i] = c.request(cmd)
			}(i)
		}
		wg.Wait()
		return map[string]interface{}{"answers": answers}
	case "terminal_open":
		return c.terminalOpen(cmd)
	case "terminal_send":
		t := c.term(cmd.ID)
		if t == nil {
			return map[string]interface{}{"ok": false, "error": "no such terminal"}
		}
		var data []byte
		if cmd.Raw != "" {
			data = b64(cmd.Raw)
		} else {
			p := b64(cmd.Payload)
			data = append([]byte{cmd.Type[0], byte(len(p) >> 8), byte(len(p))}, p...)
		}
		_, err := t.stream.Write(data)
		return map[string]interface{}{"ok": err == nil}
	case "terminal_read": // until the output holds `until` or the stream ended
		t := c.term(cmd.ID)
		if t == nil {
			return map[string]interface{}{"ok": false, "error": "no such terminal"}
		}
		deadline := time.Now().Add(timeoutOf(cmd))
		timer := time.AfterFunc(timeoutOf(cmd), func() {
			t.mu.Lock()
			t.cond.Broadcast()
			t.mu.Unlock()
		})
		defer timer.Stop()
		t.mu.Lock()
		defer t.mu.Unlock()
		for {
			found := cmd.Until != "" && bytes.Contains(t.out, []byte(cmd.Until))
			if found || t.ended || time.Now().After(deadline) {
				return map[string]interface{}{"ok": found || (cmd.Until == "" && t.ended),
					"output": string(t.out), "ended": t.ended}
			}
			t.cond.Wait()
		}
	case "terminal_close_write":
		t := c.term(cmd.ID)
		if t == nil {
			return map[string]interface{}{"ok": false}
		}
		// yamux's Close is a half-close: the node may still write.
		return map[string]interface{}{"ok": t.stream.Close() == nil}
	case "connected":
		c.mu.Lock()
		defer c.mu.Unlock()
		return map[string]interface{}{"ok": c.sess != nil}
	case "idle_streams": // opens n streams that send nothing; how many the node resets within timeout_ms
		return c.idleStreams(cmd)
	case "hold": // opens n streams, writes raw on each and trickles payload a byte every timeout_ms; reads nothing
		return c.hold(cmd)
	case "freeze": // the current link reads nothing more and never ends by itself
		c.mu.Lock()
		rc := c.rc
		if rc != nil {
			atomic.StoreInt32(&rc.frozen, 1)
			c.frozen = append(c.frozen, rc)
		}
		c.mu.Unlock()
		return map[string]interface{}{"ok": rc != nil}
	case "thaw": // frozen links end now
		c.mu.Lock()
		frozen := c.frozen
		c.frozen = nil
		c.mu.Unlock()
		for _, rc := range frozen {
			atomic.StoreInt32(&rc.frozen, 0)
			close(rc.thaw)
			rc.Conn.Close()
		}
		return map[string]interface{}{"ok": true, "n": len(frozen)}
	case "close_idle":
		c.mu.Lock()
		idle := c.idle
		c.idle = nil
		c.mu.Unlock()
		for _, s := range idle {
			s.Close()
		}
		return map[string]interface{}{"ok": true, "n": len(idle)}
	}
	return map[string]string{"error": "unknown op " + cmd.Op}
}

func (c *control) session() *yamux.Session {
	c.mu.Lock()
	defer c.mu.Unlock()
	return c.sess
}

func (c *control) term(id int) *terminal {
	c.mu.Lock()
	defer c.mu.Unlock()
	if id < 0 || id >= len(c.terms) {
		return nil
	}
	return c.terms[id]
}

// openStream opens a stream on the current link, or gives the answer
// that says why it cannot.
func (c *control) openStream() (*yamux.Stream, interface{}) {
	sess := c.session()
	if sess == nil {
		return nil, map[string]interface{}{"error": "not linked"}
	}
	s, err := sess.OpenStream()
	if err != nil {
		return nil, map[string]interface{}{"error": "open: " + err.Error()}
	}
	return s, nil
}

// request writes one HTTP/1.1 request by hand on a new stream, so that
// the test controls every byte, and reads the answer.
func (c *control) request(cmd command) interface{} {
	s, fail := c.openStream()
	if s == nil {
		return fail
	}
	defer s.Close()
	s.SetDeadline(time.Now().Add(timeoutOf(cmd)))
	body := b64(cmd.Body)
	var head bytes.Buffer
	fmt.Fprintf(&head, "%s %s HTTP/1.1\r\nHost: node\r\n", cmd.Method, cmd.Path)
	_, hasLen := cmd.Headers["Content-Length"]
	if !hasLen {
		fmt.Fprintf(&head, "Content-Length: %d\r\n", len(body))
	}
	for k, v := range cmd.Headers {
		fmt.Fprintf(&head, "%s: %s\r\n", k, v)
	}
	head.WriteString("\r\n")
	go func() {
		s.Write(head.Bytes())
		s.Write(body)
	}()
	req, _ := http.NewRequest(cmd.Method, "http://node"+cmd.Path, nil)
	resp, err := http.ReadResponse(bufio.NewReader(s), req)
	if err != nil {
		return map[string]interface{}{"error": "read: " + err.Error()}
	}
	got, err := ioutil.ReadAll(resp.Body)
	answer := map[string]interface{}{"status": resp.StatusCode, "headers": resp.Header,
		"body": base64.StdEncoding.EncodeToString(got)}
	if err != nil {
		answer["body_error"] = err.Error()
	}
	return answer
}

func (c *control) terminalOpen(cmd command) interface{} {
	s, fail := c.openStream()
	if s == nil {
		return fail
	}
	fmt.Fprintf(s, "GET %s HTTP/1.1\r\nHost: node\r\n\r\n", cmd.Path)
	// The head, byte by byte, so that nothing of the terminal is read here.
	var head []byte
	one := make([]byte, 1)
	s.SetReadDeadline(time.Now().Add(timeoutOf(cmd)))
	for !bytes.HasSuffix(head, []byte("\r\n\r\n")) {
		if _, err := s.Read(one); err != nil {
			s.Close()
			return map[string]interface{}{"error": "read head: " + err.Error(), "head": string(head)}
		}
		head = append(head, one[0])
	}
	s.SetReadDeadline(time.Time{})
	if !bytes.HasPrefix(head, []byte("HTTP/1.1 101 ")) {
		// An ordinary answer: read its body as well.
		resp, err := http.ReadResponse(bufio.NewReader(io.MultiReader(bytes.NewReader(head), s)), nil)
		answer := map[string]interface{}{"head": string(head)}
		if err == nil {
			b, _ := ioutil.ReadAll(resp.Body)
			answer["status"] = resp.StatusCode
			answer["headers"] = resp.Header
			answer["body"] = base64.StdEncoding.EncodeToString(b)
		}
		s.Close()
		return answer
	}
	t := &terminal{stream: s}
	t.cond = sync.NewCond(&t.mu)
	c.mu.Lock()
	id := len(c.terms)
	c.terms = append(c.terms, t)
	c.mu.Unlock()
	go func() {
		buf := make([]byte, 4096)
		for {
			n, err := s.Read(buf)
			t.mu.Lock()
			t.out = append(t.out, buf[:n]...)
			if err != nil {
				t.ended = true
			}
			t.cond.Broadcast()
			t.mu.Unlock()
			if err != nil {
				return
			}
		}
	}()
	return map[string]interface{}{"id": id, "head": string(head)}
}

// openKept opens a stream that close_idle closes.
func (c *control) openKept() (*yamux.Stream, interface{}) {
	s, fail := c.openStream()
	if s == nil {
		return nil, fail
	}
	c.mu.Lock()
	c.idle = append(c.idle, s)
	c.mu.Unlock()
	return s, nil
}

// openKeptEach opens n kept streams, handing each to use as it opens; it
// stops at the first that fails and returns what the failure answers.
func (c *control) openKeptEach(n int, use func(*yamux.Stream)) (int, interface{}) {
	for i := 0; i < n; i++ {
		s, fail := c.openKept()
		if s == nil {
			return i, fail
		}
		use(s)
	}
	return n, nil
}

// idleStreams opens cmd.N streams and leaves them open without a word, as
// a control gone wrong would; it counts those the node resets within the
// time-out and keeps the rest for close_idle.
func (c *control) idleStreams(cmd command) interface{} {
	var reset int64
	var wg sync.WaitGroup
	opened, fail := c.openKeptEach(cmd.N, func(s *yamux.Stream) {
		wg.Add(1)
		go func() {
			defer wg.Done()
			s.SetReadDeadline(time.Now().Add(timeoutOf(cmd)))
			if _, err := s.Read(make([]byte, 1)); err == yamux.ErrConnectionReset {
				atomic.AddInt64(&reset, 1)
			}
		}()
	})
	if fail != nil {
		return fail
	}
	wg.Wait()
	return map[string]interface{}{"opened": opened, "reset": atomic.LoadInt64(&reset)}
}

// hold opens cmd.N streams that control leaves as a busy or careless
// control would: each gets cmd.Raw at once, then cmd.Payload a byte at a
// time, one every cmd.TimeoutMS, and nothing of the node's answer is read.
// close_idle closes them.
func (c *control) hold(cmd command) interface{} {
	raw, payload := b64(cmd.Raw), b64(cmd.Payload)
	every := time.Duration(cmd.TimeoutMS) * time.Millisecond
	opened, fail := c.openKeptEach(cmd.N, func(s *yamux.Stream) {
		go func() {
			if _, err := s.Write(raw); err != nil {
				return
			}
			for _, b := range payload {
				time.Sleep(every)
				if _, err := s.Write([]byte{b}); err != nil {
					return
				}
			}
		}()
	})
	if fail != nil {
		return fail
	}
	return map[string]interface{}{"opened": opened}
}
