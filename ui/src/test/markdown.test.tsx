import { renderToStaticMarkup } from "react-dom/server";
import { Markdown } from "../Markdown";
import { safeUrl } from "../markdown";

const html = (text: string) => renderToStaticMarkup(<Markdown text={text} />);

// The answer's HTML without the wrapping div.
function body(text: string) {
  return html(text).replace(/^<div class="markdown">|<\/div>$/g, "");
}

describe("sanitising the answer", () => {
  it.each([
    ["script element with its content", "前<script>alert('x')</script>后", "<p>前后</p>"],
    ["script spread over paragraphs", "a\n\n<script>\nsteal()\n\nmore()\n</script>\n\nb", "<p>a</p><p>b</p>"],
    ["style element", "<style>body{display:none}</style>正文", "<p>正文</p>"],
    ["iframe", "x<iframe src=\"https://evil.test\"></iframe>y", "<p>xy</p>"],
    ["event attribute on a tag", "<img src=x onerror=alert(1)>图", "<p>图</p>"],
    ["plain tags keep their text", "<b>粗</b> 与 <div class=\"a\">块</div>", "<p>粗 与 块</p>"],
    ["comment", "a<!-- <script>x</script> -->b", "<p>ab</p>"],
    ["javascript: link", "[点我](javascript:alert(1))", "<p>点我</p>"],
    ["javascript: link hidden by case and control characters", "[x](JaVa\u0001ScRiPt:alert(1))", "<p>x</p>"],
    ["data: link", "[x](data:text/html;base64,PHNjcmlwdD4=)", "<p>x</p>"],
    ["relative link", "[x](/settings)", "<p>x</p>"],
    ["javascript: autolink", "<javascript:alert(1)>", "<p>javascript:alert(1)</p>"],
    ["image becomes its alt text", "![图片说明](https://tracker.test/p.png)", "<p>图片说明</p>"],
    ["text that looks like a comparison stays", "a < b > c", "<p>a &lt; b &gt; c</p>"],
  ])("%s", (_, input, expected) => {
    expect(body(input)).toBe(expected);
  });

  it("shows markup inside code as code", () => {
    expect(html("```html\n<script>alert(1)</script>\n```")).toBe(
      '<div class="markdown"><pre data-lang="html"><code>&lt;script&gt;alert(1)&lt;/script&gt;</code></pre></div>');
    expect(html("用 `<script>` 标签")).toBe('<div class="markdown"><p>用 <code>&lt;script&gt;</code> 标签</p></div>');
  });

  it("makes web links ask for a new window, and only shows other addresses", () => {
    const out = html("见 [文档](https://docs.test/a?b=1&c=2 \"标题\") 和 <HTTP://x.test> 或 [信](mailto:a@b.test)");
    expect(out).toBe('<div class="markdown"><p>见 <a class="md-link" href="https://docs.test/a?b=1&amp;c=2"'
      + ' title="https://docs.test/a?b=1&amp;c=2" target="_blank" rel="noopener noreferrer">文档</a>'
      + ' 和 <a class="md-link" href="HTTP://x.test" title="HTTP://x.test" target="_blank" rel="noopener noreferrer">'
      + 'HTTP://x.test</a> 或 <span class="md-link" title="mailto:a@b.test">信</span></p></div>');
  });

  it.each([
    ["https://a.test", "https://a.test"],
    ["mailto:a@b.test", "mailto:a@b.test"],
    [" HTTP://A.test ", "HTTP://A.test"],
    ["vbscript:msgbox", null],
    ["java\u0000script:alert(1)", null],
    ["//evil.test", null],
  ])("safeUrl(%j)", (input, expected) => {
    expect(safeUrl(input)).toBe(expected);
  });
});


describe("reading Markdown", () => {
  it.each([
    ["emphasis", "**粗** *斜* ~~删~~ `码`", "<p><strong>粗</strong> <em>斜</em> <del>删</del> <code>码</code></p>"],
    ["snake_case is not emphasis", "use my_var_name here", "<p>use my_var_name here</p>"],
    ["lone star", "2 * 3 = 6", "<p>2 * 3 = 6</p>"],
    ["escaped marks", "\\*不是强调\\*", "<p>*不是强调*</p>"],
    ["line break inside a paragraph", "第一行\n第二行", "<p>第一行<br/>第二行</p>"],
    ["headings", "# 一\n### 三", "<h3>一</h3><h5>三</h5>"],
    ["rule", "a\n\n---\n\nb", "<p>a</p><hr/><p>b</p>"],
    ["quote", "> 引用\n> 两行", "<blockquote><p>引用<br/>两行</p></blockquote>"],
    ["bullet list", "- 一\n- 二", "<ul><li>一</li><li>二</li></ul>"],
    ["ordered list with start", "3. 三\n4. 四", '<ol start="3"><li>三</li><li>四</li></ol>'],
    ["nested list", "- 外\n  - 内\n- 外二", "<ul><li>外<ul><li>内</li></ul></li><li>外二</li></ul>"],
    ["list after a paragraph", "步骤：\n1. 打开\n2. 关闭", "<p>步骤：</p><ol><li>打开</li><li>关闭</li></ol>"],
    ["loose list stays one list", "- a\n\n- b", "<ul><li>a</li><li>b</li></ul>"],
    ["unclosed fence runs to the end", "```\ncode", "<pre><code>code</code></pre>"],
  ])("%s", (_, input, expected) => {
    expect(body(input)).toBe(expected);
  });

  it("reads a table with alignment, escaped pipes and short rows", () => {
    expect(body("| 名称 | 值 |\n|:---|---:|\n| a\\|b | `x|y` |\n| c |")).toBe(
      '<div class="md-table"><table><thead><tr><th style="text-align:left">名称</th><th style="text-align:right">值</th></tr></thead>'
      + '<tbody><tr><td style="text-align:left">a|b</td><td style="text-align:right"><code>x|y</code></td></tr>'
      + '<tr><td style="text-align:left">c</td><td style="text-align:right"></td></tr></tbody></table></div>');
  });

  it("neither throws on nor loses the words of unbalanced marks", () => {
    const words = (t: string) => (t.match(/[\p{L}\p{N}]/gu) ?? []).join("");
    for (const s of ["**a", "[b", "[c](", "`d", "~~e", "_f", "*g **h* i**", "| j |\n|-", "<k", "l\\", "[m](n \"o)"]) {
      const div = document.createElement("div");
      div.innerHTML = html(s);
      expect(words(div.textContent ?? "")).toBe(words(s));
    }
  });
});
