// The page's scripts are ES modules, built into one module of the document, so
// their top-level names are no globals. The tests read and drive them by name
// all the same: the document a test loads gets one more line at the end of its
// module, a hook that evaluates a function's text inside the module's scope,
// and the pages the tests open run the functions given to evaluate() and
// waitForFunction() through it (in the global scope where a page has no
// module, as playwright does). The hook is the tests' own: the served page
// has none.
const HOOK = '\nwindow.__inPageScope = (source) => eval(source);\n';

// The document with the hook at the end of its module script (unchanged when
// it has none).
export function withPageScope(html) {
  const start = html.indexOf('<script type="module">');
  if (start < 0) return html;
  const end = html.indexOf('</script>', start);
  return end < 0 ? html : html.slice(0, end) + HOOK + html.slice(end);
}

// A content-security policy that also lets the hook evaluate text.
export function withEvalAllowed(csp) {
  return csp.replace(/(default-src|script-src)([^;]*)/, (all, name, rest) => rest.includes("'unsafe-eval'") ? all : `${name}${rest} 'unsafe-eval'`);
}

// In the page: the function of `source` in the module's scope when the page
// has one, else in the global scope, called with `arg`.
function runInPage([source, arg]) {
  const fn = window.__inPageScope ? window.__inPageScope('(' + source + ')') : (0, eval)('(' + source + ')');
  return fn(arg);
}

// Makes page.evaluate() and page.waitForFunction() with a function run it in
// the module's scope; returns the page.
export function scopePage(page) {
  const evaluate = page.evaluate.bind(page), waitForFunction = page.waitForFunction.bind(page);
  page.evaluate = (fn, arg) => (typeof fn === 'function' ? evaluate(runInPage, [fn.toString(), arg]) : evaluate(fn, arg));
  page.waitForFunction = (fn, arg, options) =>
    typeof fn === 'function' ? waitForFunction(runInPage, [fn.toString(), arg], options) : waitForFunction(fn, arg, options);
  return page;
}

// Every document of the context (an address ending in .html) gets the hook,
// and its policy allows it; every page of the context is scoped.
export async function scopeContext(context) {
  await context.route((url) => url.pathname.endsWith('.html'), async (route) => {
    const response = await route.fetch();
    const headers = { ...response.headers() };
    if (headers['content-security-policy']) headers['content-security-policy'] = withEvalAllowed(headers['content-security-policy']);
    return route.fulfill({ response, headers, body: withPageScope(await response.text()) });
  });
  const newPage = context.newPage.bind(context);
  context.newPage = async () => scopePage(await newPage());
  return context;
}
