package main

import (
	"bytes"
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"strings"

	jsonreader "v2ray.com/core/infra/conf/json"
)

// tunSettings is what the core needs of a "tun" inbound; v2ray's loader does not know the
// protocol, so the inbound is taken out of the configuration before the loader sees it.
type tunSettings struct {
	tag      string
	mtu      uint32
	sniffing bool
	override []string
	// "auto": the core's own connections leave by the interface of the default route;
	// another name: by that interface; empty: wherever the routing table sends them.
	outboundsInterface string
}

// binding is what an outbound's sockopt asks of the dialer that v2ray 4 does not know: an
// interface to leave by, and a domain strategy ("UseIP", "UseIPv4", "UseIPv6": resolve the
// server's name with the core's own DNS instead of the system resolver). v2ray hands its
// system dialer only the socket options, so the outbound is recognised by a mark chosen here;
// the dialer puts the outbound's own mark back before the socket sees it.
type binding struct {
	iface    string
	strategy string
	mark     int32
}

// bindingMarkBase starts the marks that stand for bindings: high enough that no configuration
// of this client uses them for anything else.
const bindingMarkBase = 0x4b560000

type prepared struct {
	json     []byte
	notes    []string
	tun      []tunSettings
	bindings map[int32]binding
}

// member finds a member as Go's decoder does: the exact name first, else any that equals it
// without regard to case.
func member(obj map[string]interface{}, name string) (string, interface{}) {
	if v, ok := obj[name]; ok {
		return name, v
	}
	for k, v := range obj {
		if strings.EqualFold(k, name) {
			return k, v
		}
	}
	return "", nil
}

func object(v interface{}) map[string]interface{} {
	m, _ := v.(map[string]interface{})
	return m
}

func text(obj map[string]interface{}, name string) string {
	_, v := member(obj, name)
	s, _ := v.(string)
	return s
}

// eachListed calls f for every object of the members named by lists (arrays) and single
// (one object), as the legacy and current spellings hold them; f returns false to drop one.
func eachListed(config map[string]interface{}, lists []string, single string,
	f func(map[string]interface{}) (bool, error)) error {
	for _, name := range lists {
		key, v := member(config, name)
		arr, ok := v.([]interface{})
		if !ok {
			continue
		}
		kept := arr[:0]
		for _, item := range arr {
			obj := object(item)
			keep := true
			if obj != nil {
				var err error
				if keep, err = f(obj); err != nil {
					return err
				}
			}
			if keep {
				kept = append(kept, item)
			}
		}
		config[key] = kept
	}
	key, v := member(config, single)
	if obj := object(v); obj != nil {
		keep, err := f(obj)
		if err != nil {
			return err
		}
		if !keep {
			delete(config, key)
		}
	}
	return nil
}

func parseTun(in map[string]interface{}) (tunSettings, error) {
	t := tunSettings{tag: text(in, "tag"), mtu: 1500}
	_, s := member(in, "settings")
	settings := object(s)
	if _, v := member(settings, "mtu"); v != nil {
		n, ok := v.(json.Number)
		mtu, err := n.Int64()
		if !ok || err != nil || mtu < 576 || mtu > 65535 {
			return t, fmt.Errorf("tun inbound %q: mtu %v is not a number from 576 to 65535", t.tag, v)
		}
		t.mtu = uint32(mtu)
	}
	t.outboundsInterface = text(settings, "autoOutboundsInterface")
	_, sn := member(in, "sniffing")
	sniffing := object(sn)
	if _, v := member(sniffing, "enabled"); v == true {
		t.sniffing = true
		_, list := member(sniffing, "destOverride")
		items, _ := list.([]interface{})
		for _, item := range items {
			// "quic" is unknown to this core's sniffer; the others it has.
			if s, ok := item.(string); ok && s != "quic" {
				t.override = append(t.override, s)
			}
		}
	}
	return t, nil
}

// prepare takes the tun inbounds out of a JSON configuration and replaces each outbound's
// sockopt.interface and sockopt.domainStrategy by a mark standing for them.
func prepare(r io.Reader) (*prepared, error) {
	dec := json.NewDecoder(&jsonreader.Reader{Reader: r})
	dec.UseNumber()
	var root interface{}
	if err := dec.Decode(&root); err != nil {
		return nil, fmt.Errorf("the configuration is not JSON: %w", err)
	}
	config := object(root)
	if config == nil {
		return nil, errors.New("the configuration is not a JSON object")
	}
	p := &prepared{bindings: map[int32]binding{}}

	err := eachListed(config, []string{"inbounds", "inboundDetour"}, "inbound",
		func(in map[string]interface{}) (bool, error) {
			if !strings.EqualFold(text(in, "protocol"), "tun") {
				return true, nil
			}
			t, err := parseTun(in)
			if err != nil {
				return false, err
			}
			p.tun = append(p.tun, t)
			return false, nil
		})
	if err != nil {
		return nil, err
	}
	if len(p.tun) > 1 {
		return nil, errors.New("more than one tun inbound: the core is given one tun descriptor")
	}

	err = eachListed(config, []string{"outbounds", "outboundDetour"}, "outbound",
		func(ob map[string]interface{}) (bool, error) {
			_, st := member(ob, "streamSettings")
			_, so := member(object(st), "sockopt")
			sockopt := object(so)
			var b binding
			key, v := member(sockopt, "interface")
			if v != nil {
				iface, ok := v.(string)
				if !ok {
					return false, fmt.Errorf("outbound %q: sockopt.interface is not a text", text(ob, "tag"))
				}
				delete(sockopt, key)
				b.iface = iface
			}
			key, v = member(sockopt, "domainStrategy")
			if v != nil {
				s, _ := v.(string)
				switch strings.ToLower(s) {
				case "", "asis":
				case "useip", "useipv4", "useipv6":
					b.strategy = strings.ToLower(s)
				default:
					return false, fmt.Errorf("outbound %q: unknown sockopt.domainStrategy %v", text(ob, "tag"), v)
				}
				delete(sockopt, key)
			}
			if b.iface == "" && b.strategy == "" {
				return true, nil
			}
			markKey, m := member(sockopt, "mark")
			if m != nil {
				n, ok := m.(json.Number)
				mark, err := n.Int64()
				if !ok || err != nil || int64(int32(mark)) != mark {
					return false, fmt.Errorf("outbound %q: sockopt.mark %v is not a 32-bit number", text(ob, "tag"), m)
				}
				b.mark = int32(mark)
				delete(sockopt, markKey)
			}
			id := int32(bindingMarkBase + len(p.bindings) + 1)
			p.bindings[id] = b
			sockopt["mark"] = id
			return true, nil
		})
	if err != nil {
		return nil, err
	}

	// v2ray 4 maps a host to one address where newer cores take a list: the first one stands.
	_, d := member(config, "dns")
	_, h := member(object(d), "hosts")
	for name, v := range object(h) {
		list, ok := v.([]interface{})
		if !ok {
			continue
		}
		if len(list) == 0 {
			return nil, fmt.Errorf("dns.hosts %q has no address", name)
		}
		if len(list) > 1 {
			p.notes = append(p.notes, fmt.Sprintf("dns.hosts %q: using the first of %d addresses", name, len(list)))
		}
		object(h)[name] = list[0]
	}

	var out bytes.Buffer
	enc := json.NewEncoder(&out)
	enc.SetEscapeHTML(false)
	if err := enc.Encode(config); err != nil {
		return nil, err
	}
	p.json = out.Bytes()
	return p, nil
}
