import { Fragment, ReactNode, useMemo } from "react";
import { Block, Inline, parseMarkdown } from "./markdown";

function inlines(nodes: Inline[]): ReactNode[] {
  return nodes.map((n, i) => {
    switch (n.t) {
      case "text":
        return <Fragment key={i}>{n.v}</Fragment>;
      case "code":
        return <code key={i}>{n.v}</code>;
      case "strong":
        return <strong key={i}>{inlines(n.c)}</strong>;
      case "em":
        return <em key={i}>{inlines(n.c)}</em>;
      case "del":
        return <del key={i}>{inlines(n.c)}</del>;
      case "br":
        return <br key={i} />;
      case "link":
        // A web link asks for a new window, which the shell opens in the
        // system's browser; the window itself never navigates away. Other
        // addresses are only shown.
        if (n.href && /^https?:/i.test(n.href)) {
          return (
            <a key={i} className="md-link" href={n.href} title={n.href} target="_blank" rel="noopener noreferrer">
              {inlines(n.c)}
            </a>
          );
        }
        return n.href ? (
          <span key={i} className="md-link" title={n.href}>
            {inlines(n.c)}
          </span>
        ) : (
          <Fragment key={i}>{inlines(n.c)}</Fragment>
        );
    }
  });
}

function blocks(nodes: Block[]): ReactNode[] {
  return nodes.map((b, i) => {
    switch (b.t) {
      case "p":
        return <p key={i}>{inlines(b.c)}</p>;
      case "h": {
        const H = `h${Math.min(b.level + 2, 6)}` as "h3";
        return <H key={i}>{inlines(b.c)}</H>;
      }
      case "code":
        return (
          <pre key={i} data-lang={b.lang || undefined}>
            <code>{b.v}</code>
          </pre>
        );
      case "quote":
        return <blockquote key={i}>{blocks(b.c)}</blockquote>;
      case "hr":
        return <hr key={i} />;
      case "list": {
        const items = b.items.map((item, k) => <li key={k}>{listItem(item)}</li>);
        return b.ordered ? (
          <ol key={i} start={b.start === 1 ? undefined : b.start}>
            {items}
          </ol>
        ) : (
          <ul key={i}>{items}</ul>
        );
      }
      case "table":
        return (
          <div key={i} className="md-table">
            <table>
              <thead>
                <tr>
                  {b.head.map((c, k) => (
                    <th key={k} style={b.align[k] ? { textAlign: b.align[k] } : undefined}>
                      {inlines(c)}
                    </th>
                  ))}
                </tr>
              </thead>
              <tbody>
                {b.rows.map((r, k) => (
                  <tr key={k}>
                    {r.map((c, j) => (
                      <td key={j} style={b.align[j] ? { textAlign: b.align[j] } : undefined}>
                        {inlines(c)}
                      </td>
                    ))}
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
        );
    }
  });
}

// A tight list item of one paragraph shows its text without a paragraph box.
function listItem(item: Block[]): ReactNode[] {
  if (item.length >= 1 && item[0].t === "p") {
    return [<Fragment key="first">{inlines(item[0].c)}</Fragment>, ...blocks(item.slice(1))];
  }
  return blocks(item);
}

export function Markdown({ text }: { text: string }) {
  const tree = useMemo(() => parseMarkdown(text), [text]);
  return <div className="markdown">{blocks(tree)}</div>;
}
