import { act } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { renderApp } from '../test/renderApp';
import { ManualClock, flush } from '../test/fixtures';
import { dictationStatus } from '../test/contract';

describe('tray pop-up hiding', () => {
  it('ignores a blur right after gaining the focus and hides 150 ms after a later one', async () => {
    const clock = new ManualClock();
    const { stub, findByText } = renderApp({
      label: 'tray-popup',
      clock,
      handlers: { get_dictation_status: () => dictationStatus(), hide_tray_popup: () => null },
    });
    await findByText('No transcript yet');
    const hides = () => stub.callsOf('hide_tray_popup').length;

    await act(async () => {
      clock.advance(100);
      window.dispatchEvent(new Event('blur'));
      clock.advance(1000);
      await flush();
    });
    expect(hides()).toBe(0);

    await act(async () => {
      window.dispatchEvent(new Event('blur'));
      clock.advance(149);
      await flush();
    });
    expect(hides()).toBe(0);
    await act(async () => {
      clock.advance(1);
      await flush();
    });
    expect(hides()).toBe(1);
  });
});
