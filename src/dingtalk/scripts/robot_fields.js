async (page) => {
  const description = 'SorvaneBot是一款强大的AI智能助手，基于Stream模式提供实时高效的问答服务。';
  const steps = await page.evaluate((description) => {
    const steps = [];
    const frame = document.querySelector('iframe');
    steps.push('has_iframe: ' + (frame !== null));
    let doc = null;
    if (frame) {
      try {
        doc = frame.contentDocument;
        if (!doc) throw new Error('no content document');
      } catch (e) {
        steps.push('iframe_access_error: ' + e.message);
        doc = null;
      }
    }
    if (!doc) {
      doc = document;
      steps.push('using_main_page');
    }
    // The page's framework only sees values set through the native setter.
    const setValue = (el, value) => {
      const view = el.ownerDocument.defaultView;
      const proto = el.tagName === 'TEXTAREA' ? view.HTMLTextAreaElement.prototype : view.HTMLInputElement.prototype;
      Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, value);
      el.dispatchEvent(new view.Event('input', { bubbles: true }));
      el.dispatchEvent(new view.Event('change', { bubbles: true }));
    };
    for (const [id, label, value] of [
      ['#innerMsgRobot_name', 'name', 'SorvaneBot'],
      ['#innerMsgRobot_brief', 'brief', 'AI智能助手'],
      ['#innerMsgRobot_description', 'desc', description],
    ]) {
      const el = doc.querySelector(id);
      if (el) setValue(el, value);
      steps.push(label + ': ' + (el ? 'ok' : 'not_found'));
    }
    return steps;
  }, description);
  return JSON.stringify({ success: true, steps });
}
