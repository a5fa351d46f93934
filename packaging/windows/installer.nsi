; The connector's Windows installer: a per-user installation that needs no
; administrator rights. It puts the program in the user's own programs folder,
; adds a Start menu entry and starts the connector at each log-on through the
; user's Run key; its uninstaller takes all of that away again but leaves the
; connector's data directory (%LOCALAPPDATA%\VemraAI\VuvuzAzidizaro: identity,
; cache, log) in place, so that a reinstallation keeps its pairing. Only the
; trust the connector gave its local agent's certificate goes: the certificate
; it recorded in cert_thumbprint.txt is deleted from the user's trusted roots.
; Beside the connector it installs the doctor, a console program that checks
; why the connector does not connect, with a Start menu entry of its own that
; writes the doctor's report into the data directory and opens it in Notepad.
;
; scripts/package windows runs it as
;   makensis -INPUTCHARSET UTF8 -DVERSION=0.2.0 -DEXE=<connector.exe> -DDOCTOR=<doctor.exe> -DICON=<icon.ico>
;            -DOUTFILE=<setup.exe> installer.nsi
; Both the installer and the uninstaller take /S to run silently. When it
; signs, it adds -DSIGN_SCRIPT=<scripts/package>, which signs the uninstaller
; as makensis makes it (the installer writes that signed copy).

!ifndef VERSION | EXE | DOCTOR | ICON | OUTFILE
  !error "define VERSION, EXE, DOCTOR, ICON and OUTFILE (scripts/package windows does)"
!endif

Unicode true
; The connector is built for x64 only, so the installer is too.
Target amd64-unicode
RequestExecutionLevel user
ManifestDPIAware true
SetCompressor /SOLID lzma

!define NAME "Vemra AI Tally Connector"
!define PUBLISHER "Vemra AI"
!define EXE_NAME "vemra-tally-connector.exe"
!define ICON_NAME "vemra-tally-connector.ico"
!define DOCTOR_NAME "vemra-tally-doctor.exe"
!define DOCTOR_LINK "${NAME} — check connection"
!define DOCTOR_REPORT "doctor-report.txt"
!define UNINSTALLER "uninstall.exe"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${NAME}"
; How long a running copy has to end by itself once asked to close.
!define CLOSE_WAIT_MS 5000
!define DATA_DIR "$LOCALAPPDATA\VemraAI\VuvuzAzidizaro"
; The SHA-1 thumbprint of the certificate the connector added to the user's
; Root store (40 upper-case hexadecimal digits, nothing else), and the mark
; that it did so.
!define THUMBPRINT_FILE "cert_thumbprint.txt"
!define TRUSTED_FLAG "cert_trusted.flag"

!ifdef SIGN_SCRIPT
  ; "= 0": makensis fails unless the signing succeeded.
  !uninstfinalize '"${SIGN_SCRIPT}" sign-file "%1" "${NAME} Uninstall"' = 0
!endif

Name "${NAME}"
Caption "${NAME} ${VERSION} Setup"
UninstallCaption "${NAME} ${VERSION} Uninstall"
BrandingText "${PUBLISHER}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${NAME}"
; A reinstallation or upgrade goes where the last one went.
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "${NAME}"
VIAddVersionKey /LANG=0 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=0 "FileDescription" "${NAME} Setup"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "LegalCopyright" "${PUBLISHER}"

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include WinMessages.nsh

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE_NAME}"
!define MUI_FINISHPAGE_RUN_TEXT "Start ${NAME} now"
!insertmacro MUI_PAGE_FINISH
!define MUI_UNCONFIRMPAGE_TEXT_TOP "${NAME} will be removed from the folder below, with the certificate it added to your trusted certificates. Its settings, pairing, cache and log in ${DATA_DIR} stay where they are."
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; How many running copies StopCopies ended.
Var StoppedCopies

; Ends every running copy of the connector started from $INSTDIR, whose
; executable cannot be replaced or removed while it runs. Each is first asked
; to close, as taskkill without /F does: WM_CLOSE to each of its top-level
; windows, so that it can shut down cleanly; one still running after
; CLOSE_WAIT_MS is terminated. The full path of each process's image decides,
; so copies started from anywhere else (another user's installation, when
; this runs with rights over other users' processes) are left alone.
!macro STOP_COPIES_FUNCTION un
Function ${un}StopCopies
  System::Store "s"
  StrCpy $StoppedCopies 0
  ; Room for 8192 process ids.
  System::Alloc 32768
  Pop $0
  System::Call 'kernel32::K32EnumProcesses(p r0, i 32768, *i .r1) i .r2'
  ${If} $2 = 0
    DetailPrint "Could not list the running programs, so a running ${NAME} is not closed first."
  ${Else}
    IntOp $1 $1 / 4
    StrCpy $3 0
    ${DoWhile} $3 < $1
      IntPtrOp $4 $3 * 4
      IntPtrOp $4 $0 + $4
      System::Call '*$4(i .r5)'
      ; PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE
      System::Call 'kernel32::OpenProcess(i 0x101001, i 0, i r5) p .r6'
      ${If} $6 P<> 0
        System::Call 'kernel32::QueryFullProcessImageNameW(p r6, i 0, w .r8, *i ${NSIS_MAX_STRLEN}) i .r7'
        ${If} $7 <> 0
        ${AndIf} $8 == "$INSTDIR\${EXE_NAME}"
          DetailPrint "Closing the running ${NAME} (process $5)"
          StrCpy $7 0
          ${Do}
            System::Call 'user32::FindWindowExW(p 0, p r7, p 0, p 0) p .r7'
            ${If} $7 P= 0
              ${ExitDo}
            ${EndIf}
            System::Call 'user32::GetWindowThreadProcessId(p r7, *i .r9)'
            ${If} $9 = $5
              System::Call 'user32::PostMessageW(p r7, i ${WM_CLOSE}, p 0, p 0)'
            ${EndIf}
          ${Loop}
          System::Call 'kernel32::WaitForSingleObject(p r6, i ${CLOSE_WAIT_MS}) i .r9'
          ${If} $9 <> 0
            DetailPrint "Process $5 did not close within ${CLOSE_WAIT_MS} ms; ending it"
            System::Call 'kernel32::TerminateProcess(p r6, i 1)'
            System::Call 'kernel32::WaitForSingleObject(p r6, i ${CLOSE_WAIT_MS})'
          ${EndIf}
          IntOp $StoppedCopies $StoppedCopies + 1
        ${EndIf}
        System::Call 'kernel32::CloseHandle(p r6)'
      ${EndIf}
      IntOp $3 $3 + 1
    ${Loop}
  ${EndIf}
  System::Free $0
  System::Store "l"
FunctionEnd
!macroend
!insertmacro STOP_COPIES_FUNCTION ""
!insertmacro STOP_COPIES_FUNCTION "un."

; Deletes the connector's certificate from the user's trusted root
; certificates, by the thumbprint the connector recorded, and then the record
; and the mark, so that a later installation trusts its certificate anew. The
; file's text goes on certutil's command line, so anything but exactly 40
; upper-case hexadecimal digits (a line ending included) is left alone, and
; so is the file. A failure of certutil (the certificate already gone, the
; user declining Windows' question) does not stop the uninstallation.
Function un.RemoveTrust
  System::Store "s"
  StrCpy $1 ""
  ClearErrors
  FileOpen $0 "${DATA_DIR}\${THUMBPRINT_FILE}" r
  ${IfNot} ${Errors}
    FileSeek $0 0 END $2
    ${If} $2 = 40
      FileSeek $0 0 SET
      FileRead $0 $1 41
    ${EndIf}
    FileClose $0
  ${EndIf}
  ; A NUL byte would end the text early, so 40 bytes read as 40 characters
  ; are the whole file.
  StrLen $2 $1
  ${If} $2 = 40
    StrCpy $3 0
    ${DoWhile} $3 < 40
      StrCpy $4 $1 1 $3
      StrCpy $5 0
      ${DoWhile} $5 < 16
        StrCpy $6 "0123456789ABCDEF" 1 $5
        ${If} $4 S== $6
          ${ExitDo}
        ${EndIf}
        IntOp $5 $5 + 1
      ${Loop}
      ${If} $5 = 16
        ${ExitDo}
      ${EndIf}
      IntOp $3 $3 + 1
    ${Loop}
    ${If} $3 = 40
      DetailPrint "Removing the connector's certificate $1 from this user's trusted root certificates"
      nsExec::Exec '"$SYSDIR\certutil.exe" -user -delstore Root $1'
      Pop $0
      ${If} $0 != 0
        DetailPrint "certutil could not remove it ($0)"
      ${EndIf}
      Delete "${DATA_DIR}\${THUMBPRINT_FILE}"
      Delete "${DATA_DIR}\${TRUSTED_FLAG}"
    ${EndIf}
  ${EndIf}
  System::Store "l"
FunctionEnd

Section
  SetOutPath "$INSTDIR"
  Call StopCopies
  ; A file that cannot be written (in use by something that could not be
  ; stopped) must fail the installation: a silent one otherwise skips it and
  ; reports success with the old program still in place.
  ClearErrors
  File "/oname=${EXE_NAME}" "${EXE}"
  File "/oname=${DOCTOR_NAME}" "${DOCTOR}"
  File "/oname=${ICON_NAME}" "${ICON}"
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"
  ${If} ${Errors}
    MessageBox MB_OK|MB_ICONSTOP "Could not write the program files to $INSTDIR: they are in use. Close ${NAME} and run the installer again." /SD IDOK
    Abort "Could not write the program files to $INSTDIR."
  ${EndIf}

  CreateShortcut "$SMPROGRAMS\${NAME}.lnk" "$INSTDIR\${EXE_NAME}" "" "$INSTDIR\${ICON_NAME}"
  ; The doctor prints each check in its console window as it goes, then the
  ; report it wrote opens in Notepad (cmd strips the outer pair of quotes).
  CreateShortcut "$SMPROGRAMS\${DOCTOR_LINK}.lnk" "$SYSDIR\cmd.exe" \
    '/c ""$INSTDIR\${DOCTOR_NAME}" --report "${DATA_DIR}\${DOCTOR_REPORT}" & start "" notepad.exe "${DATA_DIR}\${DOCTOR_REPORT}""' \
    "$INSTDIR\${ICON_NAME}"
  WriteRegStr HKCU "${RUN_KEY}" "${NAME}" '"$INSTDIR\${EXE_NAME}"'

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${NAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${ICON_NAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0

  ; An upgrade leaves the connector running if it was running before; an
  ; interactive installation offers to start it on its last page instead.
  ${If} ${Silent}
  ${AndIf} $StoppedCopies > 0
    Exec '"$INSTDIR\${EXE_NAME}"'
  ${EndIf}
SectionEnd

Section "Uninstall"
  Call un.StopCopies
  Delete "$INSTDIR\${EXE_NAME}"
  ${If} ${FileExists} "$INSTDIR\${EXE_NAME}"
    ; Something that could not be stopped still holds the program. The
    ; registration stays, so that the uninstaller can be run again later.
    MessageBox MB_OK|MB_ICONSTOP "$INSTDIR\${EXE_NAME} is in use and could not be removed. Close it and run the uninstaller again." /SD IDOK
    Abort "$INSTDIR\${EXE_NAME} is in use and could not be removed."
  ${EndIf}
  Delete "$INSTDIR\${DOCTOR_NAME}"
  Delete "$INSTDIR\${ICON_NAME}"
  Delete "$INSTDIR\${UNINSTALLER}"
  ; Only the files put there are deleted, and the folder only if it is then
  ; empty, so a folder chosen at installation that held other files keeps them.
  RMDir "$INSTDIR"

  Delete "$SMPROGRAMS\${NAME}.lnk"
  Delete "$SMPROGRAMS\${DOCTOR_LINK}.lnk"
  DeleteRegValue HKCU "${RUN_KEY}" "${NAME}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  Call un.RemoveTrust
SectionEnd
