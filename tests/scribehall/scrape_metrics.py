"""Scrapes a scribehall metrics endpoint with a plain HTTP client and parses it with the Prometheus
text parser. Prints one line per family ("TYPE name type") and one per sample ("name{k="v",...} value"),
so that a test can compare them. Exit status 1 when the page cannot be fetched or parsed."""

import sys
import urllib.request

from prometheus_client.parser import text_string_to_metric_families


def main(url):
    with urllib.request.urlopen(url, timeout=10) as response:
        content_type = response.headers.get("Content-Type", "")
        text = response.read().decode("utf-8")
    print("CONTENT-TYPE " + content_type)
    for family in text_string_to_metric_families(text):
        print("TYPE %s %s" % (family.name, family.type))
        for sample in family.samples:
            labels = ",".join('%s="%s"' % (k, v) for k, v in sorted(sample.labels.items()))
            print("%s{%s} %r" % (sample.name, labels, sample.value))


if __name__ == "__main__":
    main(sys.argv[1])
