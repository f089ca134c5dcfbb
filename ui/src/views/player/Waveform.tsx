// The live waveform of an audio file: bars drawn every display frame from the analyser, or an
// idle motion while there is none; restarted when playing starts or stops.
import type { JSX } from 'preact';
import { useEffect, useRef } from 'preact/hooks';
import { canvasSize, waveformBars } from '../../lib/player';
import type { AudioAnalyser } from './useAudioAnalyser';

export interface WaveformProps {
  audio: Pick<AudioAnalyser, 'analyser' | 'context'>;
  playing: boolean;
}

export function Waveform({ audio, playing }: WaveformProps): JSX.Element {
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const { analyser, context } = audio;
  useEffect(() => {
    let frame = 0;
    const draw = () => {
      const canvas = canvasRef.current;
      const g = canvas?.getContext('2d');
      if (canvas && g) {
        const ratio = window.devicePixelRatio || 1;
        const size = canvasSize(canvas.clientWidth, canvas.clientHeight, ratio);
        if (canvas.width !== size.width) canvas.width = size.width;
        if (canvas.height !== size.height) canvas.height = size.height;
        g.clearRect(0, 0, canvas.width, canvas.height);
        const node = analyser.current?.node;
        let data: Uint8Array<ArrayBuffer> | null = null;
        if (node) {
          data = new Uint8Array(node.frequencyBinCount);
          node.getByteFrequencyData(data);
        }
        g.fillStyle = getComputedStyle(canvas).getPropertyValue('--fg').trim() || '#111111';
        for (const bar of waveformBars({ width: canvas.width, height: canvas.height, ratio, data, playing, timeMs: performance.now() })) {
          g.globalAlpha = bar.opacity;
          g.fillRect(bar.x, bar.y, bar.width, bar.height);
        }
        g.globalAlpha = 1;
        // What the bars show, for tests and for a look in the inspector.
        canvas.dataset.level = String(data && playing ? Math.max(...data) : 0);
        canvas.dataset.analyser = analyser.current ? analyser.current.context.state : context.current?.state ?? 'none';
      }
      frame = requestAnimationFrame(draw);
    };
    frame = requestAnimationFrame(draw);
    return () => cancelAnimationFrame(frame);
  }, [playing]);

  return <canvas ref={canvasRef} class="player-waveform" role="img" aria-label="Live audio waveform" />;
}
